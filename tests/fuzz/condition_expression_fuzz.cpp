// Condition expressions from game data (render configuration layers, shader candidates). The first byte picks the
// input's meaning: odd, the rest is a compiled blob as stored; even, the rest is condition text, compiled here with
// and without a resolver. A blob the compiler made must validate, and a blob that validates must evaluate without
// EXPRESSION_MALFORMED, with a stack of every small size.
#include "foundation/array.h"
#include "foundation/expression_compiler.h"
#include "foundation/expression_machine.h"
#include "fuzz_target.h"
#include "checked_allocator.h"

#include <string>
#include <vector>

namespace condition_expression_fuzz {

using namespace ironfern;
constexpr const char *NAME = "condition_expression";

u32 sum(const u32 *arguments, u32 count, void *)
{
    u32 total = count;
    for (u32 i = 0; i < count; ++i)
        total += arguments[i];
    return total;
}

// Ids with an odd low bit name an intrinsic; the rest are unknown.
ResolvedIntrinsic resolve(u32 id, void *) { return {(id & 1) ? &sum : nullptr, nullptr}; }

void run_blob(const u8 *blob, u32 size, bool from_compiler)
{
    ExpressionResult check = validate_expression_blob(blob, size);
    if (from_compiler)
        FUZZ_CHECK(NAME, check.status == EXPRESSION_OK);
    if (check.status != EXPRESSION_OK)
        return;
    FUZZ_CHECK(NAME, expression_size(blob) <= size);
    u32 stack[32];
    for (u32 bytes : {4u, 8u, 16u, 128u}) {
        ExpressionResult result = evaluate(blob, stack, bytes, &resolve, nullptr);
        FUZZ_CHECK(NAME, result.status != EXPRESSION_MALFORMED);
    }
    expression_constant(blob);
}

} // namespace condition_expression_fuzz

IRONFERN_FUZZ_TARGET(condition_expression)
{
    using namespace ironfern;
    using namespace condition_expression_fuzz;
    if (size < 1 || size > 0xffffffffu)
        return;
    if (data[0] & 1) {
        std::vector<u8> blob(data + 1, data + size);
        run_blob(blob.data(), u32(blob.size()), false);
        return;
    }
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    const bool valid = validate_expression(text.c_str());
    fuzz::CheckedAllocator allocator(NAME);
    for (int with_resolver = 0; with_resolver < 2; ++with_resolver) {
        Array<u8> out(allocator);
        out.push_back(0xee); // blobs are appended after other bytes, at any alignment
        ExpressionCompileResult compiled =
            with_resolver ? compile(out, text.c_str(), &resolve, nullptr) : compile(out, text.c_str());
        if (compiled.status != EXPRESSION_OK) {
            FUZZ_CHECK(NAME, out.size() == 1);
            continue;
        }
        FUZZ_CHECK(NAME, valid);
        std::vector<u8> blob(out.data() + 1, out.data() + out.size());
        run_blob(blob.data(), u32(blob.size()), true);
    }
}
