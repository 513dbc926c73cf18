#include "platform/crash/crash_dump_writer.h"

#include "platform/crash/crash_signals.h"
#include "platform/crash/signal_safe_writer.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

namespace ironfern {

namespace crash_dump_detail {

char g_directory[CRASH_DUMP_PATH_CAPACITY] = "";
char g_path[CRASH_DUMP_PATH_CAPACITY] = "";
char g_comment[CRASH_DUMP_COMMENT_CAPACITY] = "";
// Room for "/crash_", a process id and ".dmp".
constexpr u32 FILE_NAME_RESERVE = 40;
constexpr u32 STACK_MEMORY_WORDS = 256;

u32 append_decimal(char *out, u32 at, u32 capacity, u64 value)
{
    char digits[20];
    u32 count = 0;
    do {
        digits[count++] = char('0' + value % 10);
        value /= 10;
    } while (value);
    while (count && at + 1 < capacity)
        out[at++] = digits[--count];
    out[at] = '\0';
    return at;
}

// The process id is only known in the process that crashes (a forked child has its own), so the name is made
// when the dump is written.
void make_path()
{
    u32 length = signal_safe_copy(g_path, sizeof g_path, g_directory);
    if (length)
        length = signal_safe_copy(g_path + length, sizeof g_path - length, "/") + length;
    length = signal_safe_copy(g_path + length, sizeof g_path - length, "crash_") + length;
    length = append_decimal(g_path, length, sizeof g_path, u64(getpid()));
    signal_safe_copy(g_path + length, sizeof g_path - length, ".dmp");
}

// Reads count bytes at address without faulting on an unmapped one.
bool read_memory(u64 address, void *out, u64 count)
{
    iovec local = {out, count};
    iovec remote = {reinterpret_cast<void *>(address), count};
    return syscall(SYS_process_vm_readv, getpid(), &local, 1, &remote, 1, 0) == long(count);
}

struct RegisterName {
    const char *name;
    i32 index;
};

const RegisterName REGISTERS[] = {
    {"rip", REG_RIP}, {"rsp", REG_RSP}, {"rbp", REG_RBP}, {"rax", REG_RAX}, {"rbx", REG_RBX}, {"rcx", REG_RCX},
    {"rdx", REG_RDX}, {"rsi", REG_RSI}, {"rdi", REG_RDI}, {"r8", REG_R8},   {"r9", REG_R9},   {"r10", REG_R10},
    {"r11", REG_R11}, {"r12", REG_R12}, {"r13", REG_R13}, {"r14", REG_R14}, {"r15", REG_R15}, {"eflags", REG_EFL},
    {"cr2", REG_CR2}, {"err", REG_ERR}, {"trapno", REG_TRAPNO},
};

void write_registers(SignalSafeWriter &out, const ucontext_t *context)
{
    out.text("registers:\n");
    for (const RegisterName &r : REGISTERS)
        out.text("  ").text(r.name).text(" ").hex(u64(context->uc_mcontext.gregs[r.index])).text("\n");
}

// Frame-pointer walk (the engine is built with -fno-omit-frame-pointer): each frame holds the caller's frame pointer
// and the return address above it. Frames must move up the stack, which also ends any loop.
void write_stack(SignalSafeWriter &out, const ucontext_t *context)
{
    out.text("stack:\n");
    u64 pc = u64(context->uc_mcontext.gregs[REG_RIP]);
    u64 frame = u64(context->uc_mcontext.gregs[REG_RBP]);
    out.text("  #0 ").hex(pc).text("\n");
    for (u32 depth = 1; depth < CRASH_DUMP_MAX_FRAMES; ++depth) {
        u64 pair[2];
        if (frame == 0 || (frame & 7) != 0 || !read_memory(frame, pair, sizeof pair))
            break;
        if (pair[1] == 0)
            break;
        out.text("  #").decimal(depth).text(" ").hex(pair[1]).text("\n");
        if (pair[0] <= frame)
            break;
        frame = pair[0];
    }
}

// The words above the stack pointer, four to a line: libraries built without frame pointers end the walk above,
// and their return addresses can still be picked out of these offline.
void write_stack_memory(SignalSafeWriter &out, const ucontext_t *context)
{
    out.text("stack memory:\n");
    u64 address = u64(context->uc_mcontext.gregs[REG_RSP]) & ~u64(7);
    for (u32 line = 0; line < STACK_MEMORY_WORDS / 4; ++line, address += 32) {
        u64 words[4];
        if (!read_memory(address, words, sizeof words))
            break;
        out.text("  ").hex(address).text(":");
        for (u64 word : words)
            out.text(" ").hex(word);
        out.text("\n");
    }
}

// The executable mappings from /proc/self/maps, as the kernel writes them (start-end perms offset dev inode path).
void write_modules(SignalSafeWriter &out)
{
    out.text("modules:\n");
    int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        out.text("  (unreadable)\n");
        return;
    }
    char chunk[1024];
    char line[512];
    u32 line_length = 0;
    bool line_cut = false;
    auto finish_line = [&]() {
        line[line_length] = '\0';
        // Fields: range, perms, offset, dev, inode, path. Keep executable mappings of a file.
        u32 field = 0, i = 0;
        const char *perms = nullptr;
        const char *path = nullptr;
        while (i < line_length && field < 5) {
            while (i < line_length && line[i] != ' ')
                ++i;
            while (i < line_length && line[i] == ' ')
                ++i;
            ++field;
            if (field == 1)
                perms = line + i;
        }
        if (field == 5 && i < line_length)
            path = line + i;
        if (perms && perms[2] == 'x' && path && path[0] == '/')
            out.text("  ").bytes(line, line_length).text(line_cut ? "...\n" : "\n");
        line_length = 0;
        line_cut = false;
    };
    for (;;) {
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        for (ssize_t i = 0; i < got; ++i) {
            if (chunk[i] == '\n') {
                finish_line();
            } else if (line_length + 1 < sizeof line) {
                line[line_length++] = chunk[i];
            } else {
                line_cut = true;
            }
        }
    }
    if (line_length)
        finish_line();
    close(fd);
}

} // namespace crash_dump_detail

bool set_crash_dump_directory(const char *directory)
{
    namespace d = crash_dump_detail;
    u32 length = 0;
    while (directory && directory[length])
        ++length;
    if (length + d::FILE_NAME_RESERVE >= CRASH_DUMP_PATH_CAPACITY)
        return false;
    signal_safe_copy(d::g_directory, sizeof d::g_directory, directory);
    return true;
}

void set_crash_dump_comment(const char *comment)
{
    signal_safe_copy(crash_dump_detail::g_comment, sizeof crash_dump_detail::g_comment, comment);
}

const char *crash_dump_path()
{
    crash_dump_detail::make_path();
    return crash_dump_detail::g_path;
}

bool write_crash_dump(const CrashSignal &signal, u32 build_id)
{
    namespace d = crash_dump_detail;
    d::make_path();
    int fd = open_output_file_signal_safe(d::g_path);
    if (fd < 0)
        return false;
    bool complete;
    {
        SignalSafeWriter out(fd);
        out.text("Ironfern crash dump\n");
        out.text("signal: ").decimal(u64(signal.number)).text(" (").text(crash_signal_name(signal.number)).text(")\n");
        out.text("code: ").signed_decimal(signal.code).text("\n");
        out.text("address: ").hex(u64(reinterpret_cast<uintptr_t>(signal.address))).text("\n");
        out.text("process: ").decimal(u64(getpid())).text("\n");
        out.text("thread: ").decimal(u64(syscall(SYS_gettid))).text("\n");
        out.text("build id: ").decimal(build_id).text("\n");
        out.text("comment: ").text(d::g_comment).text("\n");
        if (signal.context) {
            const ucontext_t *context = static_cast<const ucontext_t *>(signal.context);
            d::write_registers(out, context);
            d::write_stack(out, context);
            d::write_stack_memory(out, context);
        }
        d::write_modules(out);
        out.text("end\n");
        out.flush();
        complete = !out.failed();
    }
    close_file_signal_safe(fd);
    return complete;
}

} // namespace ironfern
