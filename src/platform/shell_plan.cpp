// Checking and rewriting the service's shell commands for a sandboxed host. Pure: bytes in, plan out.
//
// Only the shapes the service itself issues are accepted: simple commands joined by "|", with ">" or
// ">>" into a file. Every word is re-quoted, every absolute path is moved under the sandbox root, and
// the platform programs are replaced by the simulator's recording stubs.
#include <algorithm>
#include <array>
#include <filesystem>

#include "platform/platform.h"

namespace platform {
namespace {

enum class ProgramKind { Host, Stub };

struct Program {
    std::string_view name;
    ProgramKind kind;
    bool operands_are_paths;  // every non-option operand must be an absolute box path
};

// Host tools that only read or write where their (mapped) operands say, and the platform programs
// whose effect belongs to the box.
constexpr std::array kPrograms{
    Program{"echo", ProgramKind::Host, false},       Program{"cat", ProgramKind::Host, true},
    Program{"awk", ProgramKind::Host, false},        Program{"grep", ProgramKind::Host, false},
    Program{"ps", ProgramKind::Host, false},         Program{"rm", ProgramKind::Host, true},
    Program{"sync", ProgramKind::Host, false},       Program{"ip", ProgramKind::Stub, false},
    Program{"mount", ProgramKind::Stub, false},      Program{"umount", ProgramKind::Stub, false},
    Program{"mkfs.ubifs", ProgramKind::Stub, false}, Program{"ubiformat", ProgramKind::Stub, false},
};

constexpr bool unique_names() {
    for (size_t i = 0; i < kPrograms.size(); ++i)
        for (size_t j = i + 1; j < kPrograms.size(); ++j)
            if (kPrograms[i].name == kPrograms[j].name) return false;
    return true;
}
static_assert(unique_names(), "program names must be unique");

const Program* find_program(std::string_view name) {
    auto it = std::find_if(kPrograms.begin(), kPrograms.end(), [&](const Program& p) { return p.name == name; });
    return it == kPrograms.end() ? nullptr : &*it;
}

enum class TokenKind { Word, Pipe, Write, Append };

struct Token {
    TokenKind kind = TokenKind::Word;
    std::string text;
    bool quoted = false;       // some part of the word was quoted
    bool glob = false;         // an unquoted '*' appeared
};

// Splits a command into words and the two operators we accept. Returns false with a reason for
// anything the shell would expand or run on its own (variables, substitutions, lists, input).
bool tokenize(std::string_view in, std::vector<Token>& out, std::string& why) {
    Token cur;
    bool in_word = false;
    auto flush = [&] {
        if (in_word) out.push_back(cur);
        cur = Token{};
        in_word = false;
    };
    for (size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            flush();
        } else if (c == '\'') {
            size_t end = in.find('\'', i + 1);
            if (end == std::string_view::npos) return why = "unterminated quote", false;
            cur.text.append(in.substr(i + 1, end - i - 1));
            cur.quoted = in_word = true;
            i = end;
        } else if (c == '"') {
            size_t j = i + 1;
            for (; j < in.size() && in[j] != '"'; ++j) {
                if (in[j] == '$' || in[j] == '`') return why = "expansion inside double quotes", false;
                if (in[j] == '\\' && j + 1 < in.size() && (in[j + 1] == '"' || in[j + 1] == '\\')) ++j;
                cur.text.push_back(in[j]);
            }
            if (j >= in.size()) return why = "unterminated quote", false;
            cur.quoted = in_word = true;
            i = j;
        } else if (c == '|') {
            flush();
            out.push_back({TokenKind::Pipe, "|"});
        } else if (c == '>') {
            flush();
            bool append = i + 1 < in.size() && in[i + 1] == '>';
            if (append) ++i;
            out.push_back({append ? TokenKind::Append : TokenKind::Write, append ? ">>" : ">"});
        } else if (std::string_view("$`;&<(){}\\!").find(c) != std::string_view::npos) {
            return why = std::string("shell operator '") + c + "'", false;
        } else {
            if (c == '*' || c == '?' || c == '[') {
                if (c != '*') return why = std::string("pattern character '") + c + "'", false;
                cur.glob = true;
            }
            cur.text.push_back(c);
            in_word = true;
        }
    }
    flush();
    return true;
}

std::string quote(std::string_view word) {
    std::string q = "'";
    for (char c : word) {
        if (c == '\'') q += "'\\''";
        else q.push_back(c);
    }
    return q + "'";
}

// "/iot/log/../x" -> "<root>/x": normalised against the root, so no path can climb out of it.
std::string map_under(std::string_view root, std::string_view box_path) {
    std::filesystem::path p = std::filesystem::path("/").append(box_path.begin(), box_path.end());
    std::string norm = p.lexically_normal().string();
    return std::string(root) + norm;
}

// A path word, mapped and quoted; an unquoted '*' stays a pattern, under the mapped folder only.
bool emit_path(std::string_view root, const Token& t, std::string& out, std::string& why) {
    if (!t.glob) {
        out += quote(map_under(root, t.text));
        return true;
    }
    if (t.quoted) return why = "pattern mixed with quotes", false;
    for (char c : t.text)
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '_' || c == '-' || c == '*'))
            return why = "unusual character in pattern", false;
    std::string mapped = map_under(root, t.text);
    size_t slash = mapped.rfind('/');
    out += quote(mapped.substr(0, slash + 1)) + mapped.substr(slash + 1);
    return true;
}

// awk runs programs of its own; only field printing and matching are let through.
bool awk_program_allowed(std::string_view text) {
    for (std::string_view bad : {"system", "getline", ">", "|", "close", "fflush"})
        if (text.find(bad) != std::string_view::npos) return false;
    return true;
}

}  // namespace

ShellPlan plan_shell_command(std::string_view command, std::string_view root) {
    ShellPlan plan;
    std::vector<Token> tokens;
    auto refuse = [&](std::string why) {
        plan.command.clear();
        plan.outputs.clear();
        plan.refusal = std::move(why);
        return plan;
    };
    if (root.empty()) return refuse("no sandbox root");
    std::string why;
    if (!tokenize(command, tokens, why)) return refuse(why);
    if (tokens.empty()) return refuse("empty command");

    std::string out;
    const Program* program = nullptr;
    bool expect_program = true;
    for (size_t i = 0; i < tokens.size(); ++i) {
        const Token& t = tokens[i];
        if (t.kind == TokenKind::Pipe) {
            if (expect_program) return refuse("empty pipeline stage");
            out += " | ";
            expect_program = true;
            continue;
        }
        if (expect_program) {
            if (t.kind != TokenKind::Word) return refuse("redirection without a command");
            program = find_program(t.text);
            if (!program || t.glob) return refuse("program not allowed: " + t.text);
            out += program->kind == ProgramKind::Stub ? quote(std::string(root) + "/sim/bin/" + t.text)
                                                       : std::string(program->name);
            expect_program = false;
            continue;
        }
        if (t.kind == TokenKind::Write || t.kind == TokenKind::Append) {
            if (i + 1 >= tokens.size() || tokens[i + 1].kind != TokenKind::Word) return refuse("redirection without a file");
            const Token& target = tokens[++i];
            if (!target.text.starts_with('/') || target.glob) return refuse("redirection to a relative path: " + target.text);
            std::string mapped = map_under(root, target.text);
            plan.outputs.push_back(mapped);
            out += (t.kind == TokenKind::Append ? " >> " : " > ") + quote(mapped);
            continue;
        }
        out += ' ';
        if (program->name == "awk" && !awk_program_allowed(t.text)) return refuse("awk program not allowed");
        if (t.text.starts_with('/')) {
            if (!emit_path(root, t, out, why)) return refuse(why);
        } else if (program->operands_are_paths && !t.text.starts_with('-')) {
            return refuse("relative path operand: " + t.text);
        } else if (t.glob) {
            return refuse("pattern outside a path");
        } else {
            out += quote(t.text);
        }
    }
    if (expect_program) return refuse("empty pipeline stage");
    plan.command = std::move(out);
    return plan;
}

}  // namespace platform
