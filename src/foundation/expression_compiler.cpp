// Pipeline: tokenize -> syntax check (recursive descent, reports the first unexpected token) -> postfix order by a
// shunting-yard variant that tracks parenthesis depth instead of pushing parentheses -> constant folding in one
// left-to-right pass -> expression tree -> code with short-circuit jumps for && and || -> jump targets resolved.
// Everything after the syntax check is iterative, so an expression's size is bounded only by the blob's limits
// (65535 instructions, 4096 pool constants); the syntax check bounds its own recursion.
#include "foundation/expression_compiler.h"

#include "foundation/array.h"
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "foundation/temp_allocator.h"

#include <cstring>

namespace ironfern {

namespace expression_compiler_detail {

enum TokenKind : u16 {
    TOKEN_END = 0,
    TOKEN_CONSTANT = 1,
    TOKEN_OPEN = 2,
    TOKEN_CLOSE = 3,
    TOKEN_COMMA = 4,
    TOKEN_CALL = 5,
    TOKEN_OPERATOR = 6,
};

const char *const TOKEN_KIND_NAMES[] = {"(end-of-stream)", "constant", "(", ")", ",", "intrinsic call", "operator"};

struct Token {
    u16 kind;
    bool name;
    u32 position;
    i32 argument_count;
    u32 value; // constant: its value; operator: its code; call: the intrinsic's id
};

struct Node {
    u32 token;
    i32 children[8];
};

constexpr i32 MAX_ARGUMENTS = 8;
// Each level of !, ( and call costs one frame of the syntax check; real conditions nest a handful deep.
constexpr i32 MAX_NESTING = 256;

// Where errors go: in silent mode nothing is formatted and the message is the empty text.
struct Diagnostics {
    bool silent;
    const char *message = nullptr;
};

bool fail(Diagnostics &diagnostics, const char *message)
{
    diagnostics.message = diagnostics.silent ? "" : message;
    return false;
}

inline bool is_whitespace(u8 c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool is_digit(u8 c) { return c >= '0' && c <= '9'; }
inline bool is_name_start(u8 c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
inline bool is_name_char(u8 c) { return is_name_start(c) || is_digit(c); }
inline bool is_number_start(u8 c) { return c == '-' || is_digit(c); }
inline bool is_operator_char(u8 c) { return c != 0 && std::strchr("&|=!<>", c) != nullptr; }

// A character where something else was required. The end of the text gets words of its own: a NUL printed
// with %c would cut the message short.
bool fail_unexpected_character(Diagnostics &d, const char *text, u32 at, u32 token_start)
{
    if (d.silent)
        return fail(d, "");
    if (text[at] == 0)
        return fail(d, format_message("Unexpected end of text near `%s`.", text + token_start));
    return fail(d, format_message("Unexpected character '%c' near `%s`.", text[at], text + at));
}

// Exact powers of ten that fit 32 bits; 10^e is exact in single precision for all of them.
constexpr u32 POWERS_OF_TEN[] = {1u, 10u, 100u, 1000u, 10000u, 100000u, 1000000u, 10000000u, 100000000u,
                                 1000000000u};

bool read_number(const char *text, u32 &at, u32 &out_value, Diagnostics &d)
{
    const u32 start = at;
    bool negative = false;
    if (text[at] == '-') {
        negative = true;
        ++at;
    }
    if (!is_digit(u8(text[at])))
        return fail_unexpected_character(d, text, at, start);
    u32 mantissa = 0;
    if (text[at] == '0') {
        ++at;
    } else {
        while (is_digit(u8(text[at])))
            mantissa = mantissa * 10u + u32(text[at++] - '0');
    }
    u32 factor = 1;
    if (text[at] == 'e' || text[at] == 'E') {
        ++at;
        if (text[at] == '+')
            ++at;
        if (!is_digit(u8(text[at])))
            return fail_unexpected_character(d, text, at, start);
        u32 exponent = 0;
        while (is_digit(u8(text[at]))) {
            if (exponent < 1000)
                exponent = exponent * 10u + u32(text[at] - '0');
            ++at;
        }
        // 10^10 and up do not fit the 32-bit value the factor is converted to.
        if (exponent >= sizeof POWERS_OF_TEN / sizeof POWERS_OF_TEN[0]) {
            if (d.silent)
                return fail(d, "");
            return fail(d, format_message("Exponent of the number near `%s` exceeds the maximum `9`.", text + start));
        }
        factor = POWERS_OF_TEN[exponent];
    }
    out_value = (negative ? 0u - mantissa : mantissa) * factor;
    return true;
}

bool read_operator(const char *text, u32 &at, u32 &out_code, Diagnostics &d)
{
    const char c = text[at];
    const char next = text[at + 1];
    u32 length = 1;
    switch (c) {
    case '!':
        out_code = next == '=' ? EXPRESSION_NOT_EQUAL : EXPRESSION_NOT;
        length = next == '=' ? 2 : 1;
        break;
    case '<':
        out_code = next == '=' ? EXPRESSION_LESS_EQUAL : EXPRESSION_LESS;
        length = next == '=' ? 2 : 1;
        break;
    case '>':
        out_code = next == '=' ? EXPRESSION_GREATER_EQUAL : EXPRESSION_GREATER;
        length = next == '=' ? 2 : 1;
        break;
    default: {
        // '=', '&' and '|' only come doubled.
        if (next != c) {
            if (d.silent)
                return fail(d, "");
            if (next == 0)
                return fail(d, format_message("Unexpected end of text, expected '%c' near `%s`.", c, text + at));
            return fail(d, format_message("Unexpected character '%c', expected '%c' near `%s`.", next, c,
                                          text + at + 1));
        }
        out_code = c == '=' ? EXPRESSION_EQUAL : (c == '&' ? EXPRESSION_AND : EXPRESSION_OR);
        length = 2;
        break;
    }
    }
    at += length;
    return true;
}

bool tokenize(const char *text, u32 length, Array<Token> &out_tokens, Diagnostics &d)
{
    u32 at = 0;
    for (;;) {
        while (is_whitespace(u8(text[at])))
            ++at;
        if (at >= length) {
            out_tokens.push_back({TOKEN_END, false, length, 0, 0});
            return true;
        }
        const u8 c = u8(text[at]);
        Token token{TOKEN_CONSTANT, false, at, 0, 0};
        if (is_name_start(c)) {
            u32 end = at + 1;
            while (is_name_char(u8(text[end])))
                ++end;
            // A name that begins with "true" or "false" is that constant (data written for this rule relies on it).
            if (std::strncmp(text + at, "true", 4) == 0) {
                token.value = 1;
            } else if (std::strncmp(text + at, "false", 5) == 0) {
                token.value = 0;
            } else {
                token.value = IdString32::from_data(end - at, text + at).id;
                token.name = true;
            }
            at = end;
        } else if (c == '(' || c == ')' || c == ',') {
            token.kind = c == '(' ? TOKEN_OPEN : (c == ')' ? TOKEN_CLOSE : TOKEN_COMMA);
            ++at;
        } else if (is_number_start(c)) {
            if (!read_number(text, at, token.value, d))
                return false;
        } else if (is_operator_char(c)) {
            token.kind = TOKEN_OPERATOR;
            if (!read_operator(text, at, token.value, d))
                return false;
            token.argument_count = token.value == EXPRESSION_NOT ? 1 : 2;
        } else {
            return fail_unexpected_character(d, text, at, at);
        }
        out_tokens.push_back(token);
    }
}

// Syntax check by recursive descent. The token list always ends with the end token, and nothing advances past it.
struct Parser {
    const Token *tokens;
    const char *text;
    Diagnostics &diagnostics;
    u32 at = 0;

    const Token &current() const { return tokens[at]; }

    bool unexpected(const char *expected)
    {
        if (diagnostics.silent)
            return fail(diagnostics, "");
        const Token &t = current();
        return fail(diagnostics, format_message("Unexpected token `%s` near `%s`, expected: `%s`",
                                                TOKEN_KIND_NAMES[t.kind], text + t.position, expected));
    }

    bool is_binary_operator() const { return current().kind == TOKEN_OPERATOR && current().value != EXPRESSION_NOT; }

    // (operator primary)*: "!" alone is no binary operator, so `a ! b` stops here and fails as trailing tokens.
    bool operator_chain(i32 depth)
    {
        while (is_binary_operator()) {
            ++at;
            if (!primary(depth))
                return false;
        }
        return true;
    }

    bool primary(i32 depth)
    {
        if (depth > MAX_NESTING) {
            if (diagnostics.silent)
                return fail(diagnostics, "");
            return fail(diagnostics, format_message("Expression exceeds the maximum nesting depth `%d` near `%s`.",
                                                    MAX_NESTING, text + current().position));
        }
        const Token &t = current();
        if (t.kind == TOKEN_OPERATOR && t.value == EXPRESSION_NOT) {
            ++at;
            return primary(depth + 1);
        }
        if (t.kind == TOKEN_OPEN) {
            ++at;
            if (!primary(depth + 1) || !operator_chain(depth + 1))
                return false;
            if (current().kind != TOKEN_CLOSE)
                return unexpected(")");
            ++at;
            return true;
        }
        if (t.kind != TOKEN_CONSTANT)
            return unexpected("constant");
        ++at;
        if (current().kind != TOKEN_OPEN)
            return true;
        ++at;
        if (current().kind == TOKEN_CLOSE) {
            ++at;
            return true;
        }
        // An argument is required after every comma: f(1,) would count an argument that has no value.
        for (;;) {
            if (!primary(depth + 1) || !operator_chain(depth + 1))
                return false;
            if (current().kind != TOKEN_COMMA)
                break;
            ++at;
        }
        if (current().kind != TOKEN_CLOSE)
            return unexpected(")");
        ++at;
        return true;
    }

    bool expression()
    {
        // A condition may not start with a bare name: it must be a call.
        if (tokens[0].kind == TOKEN_CONSTANT && tokens[0].name && tokens[1].kind != TOKEN_OPEN) {
            at = 1;
            return unexpected("(");
        }
        if (!primary(0) || !operator_chain(0))
            return false;
        if (current().kind != TOKEN_END)
            return unexpected("(end-of-stream)");
        return true;
    }
};

// Smaller binds tighter; a call counts 0.
i32 precedence(const Token &t)
{
    if (t.kind != TOKEN_OPERATOR)
        return 0;
    switch (t.value) {
    case EXPRESSION_NOT: return 1;
    case EXPRESSION_LESS:
    case EXPRESSION_GREATER:
    case EXPRESSION_LESS_EQUAL:
    case EXPRESSION_GREATER_EQUAL: return 2;
    case EXPRESSION_EQUAL:
    case EXPRESSION_NOT_EQUAL: return 3;
    case EXPRESSION_AND: return 4;
    default: return 5;
    }
}

struct Pending {
    u32 token;
    i32 depth;
};

// Postfix order. Parentheses are not pushed: every stack entry remembers the depth it was pushed at, and entries of
// a deeper, closed group give way to the next operator outside it. Argument counts of calls are set on the tokens.
void to_postfix(Array<Token> &tokens, Array<Token> &out_postfix, Allocator &temp)
{
    Array<Pending> stack(temp);
    i32 depth = 0;
    const u32 count = tokens.size();
    for (u32 i = 0; i < count; ++i) {
        Token &t = tokens[i];
        switch (t.kind) {
        case TOKEN_OPEN:
            ++depth;
            if (i > 0 && tokens[i - 1].kind == TOKEN_CALL && tokens[i + 1].kind != TOKEN_CLOSE && !stack.empty())
                tokens[stack.back().token].argument_count = 1;
            break;
        case TOKEN_CLOSE: --depth; break;
        case TOKEN_COMMA:
            while (!stack.empty() && stack.back().depth >= depth) {
                out_postfix.push_back(tokens[stack.back().token]);
                stack.pop_back();
            }
            if (!stack.empty())
                tokens[stack.back().token].argument_count += 1;
            break;
        case TOKEN_OPERATOR:
            while (!stack.empty()) {
                const Pending &top = stack.back();
                const bool yields = top.depth != depth ? depth < top.depth
                                                       : precedence(tokens[top.token]) < precedence(t);
                if (!yields)
                    break;
                out_postfix.push_back(tokens[top.token]);
                stack.pop_back();
            }
            stack.push_back({i, depth});
            break;
        case TOKEN_END:
            while (!stack.empty()) {
                out_postfix.push_back(tokens[stack.back().token]);
                stack.pop_back();
            }
            out_postfix.push_back(t);
            return;
        default: // constants
            if (tokens[i + 1].kind == TOKEN_OPEN) {
                t.kind = TOKEN_CALL;
                t.argument_count = 0;
                stack.push_back({i, depth});
            } else {
                out_postfix.push_back(t);
            }
            break;
        }
    }
}

// One left-to-right pass: an operator, or a call the resolver knows, whose operands are all constants becomes the
// constant it evaluates to. Building the result as a stack folds nested constant sub-expressions inside out.
void fold_constants(const Array<Token> &postfix, Array<Token> &out_folded, IntrinsicResolver resolver,
                    void *user_data, Allocator &temp)
{
    Array<u32> values(temp);
    for (const Token &t : postfix) {
        out_folded.push_back(t);
        if (t.kind != TOKEN_OPERATOR && t.kind != TOKEN_CALL)
            continue;
        const u32 n = u32(t.argument_count);
        const u32 size = out_folded.size() - 1;
        if (n > size)
            continue;
        bool constant = true;
        for (u32 k = size - n; k < size && constant; ++k)
            constant = out_folded[k].kind == TOKEN_CONSTANT;
        if (!constant)
            continue;
        u32 result;
        if (t.kind == TOKEN_OPERATOR) {
            const u32 b = n > 0 ? out_folded[size - 1].value : 0;
            const u32 a = n == 2 ? out_folded[size - 2].value : 0;
            result = t.value == EXPRESSION_NOT ? u32(b == 0) : expression_compare(t.value, a, b);
        } else {
            if (!resolver)
                continue;
            ResolvedIntrinsic intrinsic = resolver(t.value, user_data);
            if (!intrinsic.function)
                continue;
            values.resize(n);
            for (u32 k = 0; k < n; ++k)
                values[k] = out_folded[size - n + k].value;
            result = intrinsic.function(values.data(), n, intrinsic.context ? intrinsic.context : user_data);
        }
        out_folded.resize(size - n);
        out_folded.push_back({TOKEN_CONSTANT, false, t.position, 0, result});
    }
}

struct Emitter {
    Array<u16> code;
    Array<i32> labels;      // per instruction: the label it carries, -1 for none
    Array<i32> jump_labels; // per instruction: the label a jump goes past, -1 for other instructions
    Array<u32> pool;
    i32 label_count = 0;

    explicit Emitter(Allocator &a) : code(a), labels(a), jump_labels(a), pool(a) {}

    // An operand that does not fit the 12-bit field goes to the pool; indices past 4095 are caught by the caller
    // before anything is written.
    u16 encode(u16 opcode, u32 v)
    {
        if (v <= EXPRESSION_MAX_IMMEDIATE)
            return u16(opcode | v | EXPRESSION_IMMEDIATE);
        u32 index = 0;
        while (index < pool.size() && pool[index] != v)
            ++index;
        if (index == pool.size())
            pool.push_back(v);
        return u16(opcode | (index & EXPRESSION_OPERAND_MASK));
    }

    void emit(u16 opcode, u32 v, i32 label = -1)
    {
        code.push_back(encode(opcode, v));
        labels.push_back(label);
        jump_labels.push_back(-1);
    }

    void emit_jump(u16 opcode, i32 label)
    {
        code.push_back(opcode);
        labels.push_back(-1);
        jump_labels.push_back(label);
    }
};

struct EmitFrame {
    u32 node;
    i32 stage;
    i32 label;
};

ExpressionCompileResult error(const char *message) { return {i32(EXPRESSION_COMPILE_ERROR), message}; }

ExpressionCompileResult compile_text(Array<u8> &out, const char *text, IntrinsicResolver resolver, void *user_data)
{
    if (!text)
        text = "";
    const u32 length = u32(std::strlen(text));
    TempAllocator temp;
    Diagnostics diagnostics{false};

    Array<Token> tokens(temp);
    if (!tokenize(text, length, tokens, diagnostics))
        return error(diagnostics.message);
    Parser parser{tokens.data(), text, diagnostics};
    if (!parser.expression())
        return error(diagnostics.message);

    // Scratch memory is only released at the end, so every list is sized once from the one before it.
    Array<Token> postfix(temp);
    postfix.grow(tokens.size());
    to_postfix(tokens, postfix, temp);
    Array<Token> folded(temp);
    folded.grow(postfix.size());
    fold_constants(postfix, folded, resolver, user_data, temp);

    // Tree: every call or operator takes the last n nodes as its children, in source order.
    Array<Node> nodes(temp);
    nodes.grow(folded.size());
    Array<u32> node_stack(temp);
    node_stack.grow(folded.size());
    for (u32 k = 0; k < folded.size() && folded[k].kind != TOKEN_END; ++k) {
        const Token &t = folded[k];
        Node node{k, {-1, -1, -1, -1, -1, -1, -1, -1}};
        if (t.kind == TOKEN_CALL || t.kind == TOKEN_OPERATOR) {
            const i32 n = t.argument_count;
            if (t.kind == TOKEN_CALL && n > MAX_ARGUMENTS) {
                return error(format_message("Intrinsic function call `#ID[%08x]` exceeds the maximum number of "
                                            "supported arguments `%d`. Called with %d arguments.",
                                            t.value, MAX_ARGUMENTS, n));
            }
            if (n < 0 || u32(n) > node_stack.size())
                return error(format_message("Expression could not be compiled near `%s`.", text + t.position));
            for (i32 c = 0; c < n; ++c)
                node.children[c] = i32(node_stack[node_stack.size() - u32(n) + u32(c)]);
            node_stack.resize(node_stack.size() - u32(n));
        }
        node_stack.push_back(nodes.size());
        nodes.push_back(node);
    }
    // The syntax check guarantees one tree; anything else would be a blob that reads values nobody pushed.
    if (node_stack.size() != 1)
        return error(format_message("Expression could not be compiled: `%s`.", text));

    // Depth-first emission with an explicit stack: chains such as a && b && c && ... nest to the right.
    // A node emits at most two instructions (a call's id and the call; a jump and its operator).
    Emitter emitter(temp);
    const u32 most_instructions = 2 * nodes.size() + 1;
    emitter.code.grow(most_instructions);
    emitter.labels.grow(most_instructions);
    emitter.jump_labels.grow(most_instructions);
    Array<EmitFrame> frames(temp);
    frames.push_back({node_stack[0], 0, -1});
    while (!frames.empty()) {
        if (emitter.code.size() > EXPRESSION_MAX_CODE || emitter.pool.size() > EXPRESSION_MAX_POOL)
            break;
        EmitFrame &frame = frames.back();
        const Node &node = nodes[frame.node];
        const Token &t = folded[node.token];
        const i32 n = t.argument_count;
        if (t.kind == TOKEN_CONSTANT) {
            emitter.emit(EXPRESSION_OP_PUSH, t.value);
            frames.pop_back();
        } else if (t.kind == TOKEN_CALL) {
            if (frame.stage < n) {
                const u32 child = u32(node.children[frame.stage++]);
                frames.push_back({child, 0, -1});
            } else {
                emitter.emit(EXPRESSION_OP_PUSH, t.value);
                emitter.emit(EXPRESSION_OP_CALL, u32(n));
                frames.pop_back();
            }
        } else if (frame.stage == 0) {
            frame.stage = 1;
            frames.push_back({u32(node.children[0]), 0, -1});
        } else if (frame.stage == 1) {
            frame.stage = 2;
            const bool short_circuit = (t.value == EXPRESSION_AND || t.value == EXPRESSION_OR) && n == 2;
            if (short_circuit) {
                frame.label = emitter.label_count++;
                emitter.emit_jump(t.value == EXPRESSION_AND ? EXPRESSION_OP_JUMP_IF_ZERO
                                                            : EXPRESSION_OP_JUMP_IF_NOT_ZERO,
                                  frame.label);
            }
            if (n == 2) {
                const u32 child = u32(node.children[1]);
                frames.push_back({child, 0, -1});
            }
        } else {
            emitter.emit(EXPRESSION_OP_OPERATOR, t.value, frame.label);
            frames.pop_back();
        }
    }
    emitter.emit(EXPRESSION_OP_END, 0);
    if (emitter.code.size() > EXPRESSION_MAX_CODE) {
        return error(format_message("Expression exceeds the maximum number of instructions `%u`.",
                                    EXPRESSION_MAX_CODE));
    }
    if (emitter.pool.size() > EXPRESSION_MAX_POOL) {
        return error(format_message("Expression exceeds the maximum number of pool constants `%u`.",
                                    EXPRESSION_MAX_POOL));
    }

    // Each jump goes to the instruction after the operator that carries its label.
    Array<u32> label_positions(temp);
    label_positions.resize(u32(emitter.label_count));
    for (u32 k = 0; k < emitter.labels.size(); ++k) {
        if (emitter.labels[k] >= 0)
            label_positions[u32(emitter.labels[k])] = k;
    }
    for (u32 k = 0; k < emitter.code.size(); ++k) {
        if (emitter.jump_labels[k] >= 0)
            emitter.code[k] = emitter.encode(emitter.code[k], label_positions[u32(emitter.jump_labels[k])] + 1);
    }
    if (emitter.pool.size() > EXPRESSION_MAX_POOL) {
        return error(format_message("Expression exceeds the maximum number of pool constants `%u`.",
                                    EXPRESSION_MAX_POOL));
    }

    const u16 code_length = u16(emitter.code.size());
    const u16 pool_count = u16(emitter.pool.size());
    const u16 header[4] = {EXPRESSION_VERSION, code_length, u16(EXPRESSION_HEADER_SIZE + 4u * pool_count), pool_count};
    const u32 start = out.size();
    out.resize(start + u32(sizeof header) + 4u * pool_count + 2u * code_length);
    u8 *p = out.data() + start;
    std::memcpy(p, header, sizeof header);
    p += sizeof header;
    if (pool_count)
        std::memcpy(p, emitter.pool.data(), 4u * pool_count);
    p += 4u * pool_count;
    std::memcpy(p, emitter.code.data(), 2u * code_length);
    return {i32(EXPRESSION_OK), nullptr};
}

} // namespace expression_compiler_detail

ExpressionCompileResult compile(Array<u8> &out, const char *text, IntrinsicResolver resolver, void *user_data)
{
    return expression_compiler_detail::compile_text(out, text, resolver, user_data);
}

ExpressionCompileResult compile(Array<u8> &out, const char *text)
{
    return expression_compiler_detail::compile_text(out, text, nullptr, nullptr);
}

bool validate_expression(const char *text)
{
    using namespace expression_compiler_detail;
    if (!text)
        text = "";
    TempAllocator temp;
    Diagnostics diagnostics{true};
    Array<Token> tokens(temp);
    if (!tokenize(text, u32(std::strlen(text)), tokens, diagnostics))
        return false;
    Parser parser{tokens.data(), text, diagnostics};
    return parser.expression();
}

} // namespace ironfern
