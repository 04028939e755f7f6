// Checking and rewriting the service's shell commands for a sandboxed host. Pure: bytes in, plan out.
//
// Only the shapes the service itself issues are accepted: simple commands joined by "|", with ">" or
// ">>" into a file. Every word is re-quoted, every path in a word (an operand, or the value of an
// option) is moved under the sandbox root or the command is refused, and the platform programs are
// replaced by the simulator's recording stubs.
#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>

#include "platform/platform.h"

namespace platform {
namespace {

enum class ProgramKind { Host, Stub };

constexpr int kAllText = -1;

// How a program reads its words, so that every file it could open is known: options that take a
// value (the next word, or the rest of the option word), which of those values name a file, and how
// many leading operands are text (a pattern, a program) before the file operands.
struct Program {
    std::string_view name;
    ProgramKind kind;
    std::string_view value_options = {};
    std::string_view file_options = {};
    int text_operands = kAllText;  // kAllText: no operand names a file
    bool removes = false;          // its file operands are removed
};

// Host tools that only read or write where their (mapped) operands say, and the platform programs
// whose effect belongs to the box.
constexpr std::array kPrograms{
    Program{"echo", ProgramKind::Host},
    Program{"cat", ProgramKind::Host, "", "", 0},
    Program{"awk", ProgramKind::Host, "Fvf", "f", 1},
    Program{"grep", ProgramKind::Host, "efmABCdD", "f", 1},
    Program{"ps", ProgramKind::Host},
    Program{"rm", ProgramKind::Host, "", "", 0, true},
    Program{"sync", ProgramKind::Host, "", "", 0},
    Program{"ip", ProgramKind::Stub},
    Program{"mount", ProgramKind::Stub},
    Program{"umount", ProgramKind::Stub},
    Program{"mkfs.ubifs", ProgramKind::Stub},
    Program{"ubiformat", ProgramKind::Stub},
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

// awk runs programs of its own; only field printing and matching are let through.
bool awk_program_allowed(std::string_view text) {
    for (std::string_view bad : {"system", "getline", ">", "|", "close", "fflush"})
        if (text.find(bad) != std::string_view::npos) return false;
    return true;
}

// "/iot/log/../x" -> "/x": normalised against the root, so no path can climb out of it.
std::string box_normal(std::string_view box_path) {
    return std::filesystem::path("/").append(box_path.begin(), box_path.end()).lexically_normal().string();
}

std::string map_under(std::string_view root, std::string_view box_path) {
    return std::string(root) + box_normal(box_path);
}

// A relative path would be resolved against whatever folder the service runs in.
bool relative_path_like(std::string_view text) {
    return text.find('/') != std::string_view::npos || text == ".." || text.starts_with("../") ||
           text.ends_with("/..") || text.find("/../") != std::string_view::npos;
}

// An absolute path word, mapped and quoted; an unquoted '*' stays a pattern, under the mapped folder
// only. A removal of the sandbox root itself, or of all it holds, is refused.
bool emit_path(std::string_view root, const Token& t, bool removal, std::string& out, std::string& why) {
    if (!t.glob) {
        if (removal && box_normal(t.text) == "/") return why = "removal of the sandbox root", false;
        out += quote(map_under(root, t.text));
        return true;
    }
    if (t.quoted) return why = "pattern mixed with quotes", false;
    for (char c : t.text)
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '_' || c == '-' || c == '*'))
            return why = "unusual character in pattern", false;
    std::string mapped = map_under(root, t.text);
    size_t slash = mapped.rfind('/');
    if (removal && mapped.substr(0, slash) == root) return why = "removal of the sandbox root", false;
    out += quote(mapped.substr(0, slash + 1)) + mapped.substr(slash + 1);
    return true;
}

// Text inside a word (an option's value, a pattern): an absolute path in it is mapped, a relative
// one refused, anything else kept. `file`: the text names a file, so it must be an absolute path.
bool map_text(std::string_view root, std::string_view text, bool file, std::string& out, std::string& why) {
    if (text.starts_with('/')) {
        out += map_under(root, text);
        return true;
    }
    if (file) return why = "relative path operand: " + std::string(text), false;
    if (relative_path_like(text)) return why = "relative path: " + std::string(text), false;
    out += text;
    return true;
}

// The words of one pipeline stage after its program name.
class StageWords {
public:
    StageWords(const Program& program, std::string_view root) : program_(program), root_(root) {
        text_left_ = program.text_operands;
    }

    // Appends the word, mapped and quoted, to `out`; false with the reason when it is refused.
    bool take(const Token& t, std::string& out, std::string& why) {
        if (t.glob && !t.text.starts_with('/')) return why = "pattern outside a path", false;
        if (pending_value_) return take_value(t.text, pending_file_, out, why);
        if (!options_ended_ && t.text == "--") {
            options_ended_ = true;
            out += quote(t.text);
            return true;
        }
        if (!options_ended_ && t.text.starts_with('-') && t.text.size() > 1) return take_option(t.text, out, why);
        return take_operand(t, out, why);
    }

    bool complete(std::string& why) const {
        if (pending_value_) return why = "option without its value", false;
        return true;
    }

private:
    bool take_value(std::string_view text, bool file, std::string& out, std::string& why) {
        pending_value_ = false;
        if (file) text_left_ = 0;  // -f names the program or the pattern file: every operand is a file
        std::string mapped;
        if (!map_text(root_, text, file, mapped, why)) return false;
        out += quote(mapped);
        return true;
    }

    bool take_option(std::string_view word, std::string& out, std::string& why) {
        std::string mapped;
        if (word.starts_with("--")) {
            // "--name=value": the value may be a path.
            const size_t eq = word.find('=');
            if (eq == std::string_view::npos) {
                if (relative_path_like(word)) return why = "path in an option: " + std::string(word), false;
                out += quote(word);
                return true;
            }
            mapped = std::string(word.substr(0, eq + 1));
            if (!map_text(root_, word.substr(eq + 1), false, mapped, why)) return false;
            out += quote(mapped);
            return true;
        }
        // A cluster of short options; one that takes a value takes the rest of the word, or the next word.
        mapped = "-";
        for (size_t i = 1; i < word.size(); ++i) {
            const char c = word[i];
            mapped.push_back(c);
            if (program_.value_options.find(c) == std::string_view::npos) {
                if (c == '/' || c == '.') return why = "path in an option: " + std::string(word), false;
                continue;
            }
            const bool file = program_.file_options.find(c) != std::string_view::npos;
            if (i + 1 == word.size()) {
                pending_value_ = true;
                pending_file_ = file;
                break;
            }
            if (file) text_left_ = 0;
            if (!map_text(root_, word.substr(i + 1), file, mapped, why)) return false;
            break;
        }
        out += quote(mapped);
        return true;
    }

    bool take_operand(const Token& t, std::string& out, std::string& why) {
        const bool text = text_left_ == kAllText || text_left_ > 0;
        if (text_left_ > 0) --text_left_;
        if (t.text.starts_with('/')) return emit_path(root_, t, !text && program_.removes, out, why);
        if (!text) {
            if (t.text == "-") {  // standard input
                out += quote(t.text);
                return true;
            }
            return why = "relative path operand: " + t.text, false;
        }
        if (program_.name == "awk" && !awk_program_allowed(t.text)) return why = "awk program not allowed", false;
        std::string mapped;
        if (!map_text(root_, t.text, false, mapped, why)) return false;
        out += quote(mapped);
        return true;
    }

    const Program& program_;
    std::string_view root_;
    int text_left_;
    bool options_ended_ = false;
    bool pending_value_ = false;
    bool pending_file_ = false;
};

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
    std::optional<StageWords> stage;  // empty while the next word is a program name
    for (size_t i = 0; i < tokens.size(); ++i) {
        const Token& t = tokens[i];
        if (t.kind == TokenKind::Pipe) {
            if (!stage) return refuse("empty pipeline stage");
            if (!stage->complete(why)) return refuse(why);
            out += " | ";
            stage.reset();
            continue;
        }
        if (!stage) {
            if (t.kind != TokenKind::Word) return refuse("redirection without a command");
            const Program* program = find_program(t.text);
            if (!program || t.glob) return refuse("program not allowed: " + t.text);
            out += program->kind == ProgramKind::Stub ? quote(std::string(root) + "/sim/bin/" + t.text)
                                                       : std::string(program->name);
            stage.emplace(*program, root);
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
        if (!stage->take(t, out, why)) return refuse(why);
    }
    if (!stage) return refuse("empty pipeline stage");
    if (!stage->complete(why)) return refuse(why);
    plan.command = std::move(out);
    return plan;
}

}  // namespace platform
