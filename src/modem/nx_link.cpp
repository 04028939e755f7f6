/*
 * Turns modem messages into text lines and back, and cuts the received byte stream into those
 * lines. On the way out the name and fields are escaped, so a space or newline inside the data
 * cannot be taken for a separator or line end. On the way in, bytes pass through LineSplitter,
 * then decode splits the words and undoes the escapes, refusing the whole line at the first
 * malformed part. Only LineSplitter keeps state between calls.
 */
#include "modem/nx_link.h"

#include <charconv>

#include "support/byte_codec.h"

namespace nx::link {
namespace {

constexpr char kEmptyField = '~';
constexpr char kEscape = '%';

bool needs_escape(unsigned char c) { return c <= ' ' || c >= 0x7f || c == kEscape || c == kEmptyField; }

void append_field(std::string& out, std::string_view field) {
    if (field.empty()) {
        out += kEmptyField;
        return;
    }
    for (char ch : field) {
        auto c = static_cast<unsigned char>(ch);
        if (needs_escape(c)) {
            out += kEscape;
            out += hex_digit(c >> 4);  // an escape is always upper case
            out += hex_digit(c);
        } else {
            out += ch;
        }
    }
}

// Strict about its input: a '~' inside a longer word, a cut-off escape such as "%4" or a non-hex
// digit gives nullopt. "a%20b" becomes "a b".
std::optional<std::string> unescape(std::string_view word) {
    if (word.empty()) return std::nullopt;  // an empty field is written "~"
    if (word == std::string_view(&kEmptyField, 1)) return std::string();
    std::string out;
    for (size_t i = 0; i < word.size(); ++i) {
        char c = word[i];
        if (c == kEmptyField) return std::nullopt;
        if (c != kEscape) {
            out += c;
            continue;
        }
        if (i + 2 >= word.size()) return std::nullopt;
        int hi = hex_digit_value(word[i + 1]);
        int lo = hex_digit_value(word[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi << 4 | lo);
        i += 2;
    }
    return out;
}

// Two spaces in a row yield an empty word, which decode then refuses; a single trailing space adds
// none.
std::vector<std::string_view> split_words(std::string_view line) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < line.size()) {
        size_t end = line.find(' ', i);
        if (end == std::string_view::npos) end = line.size();
        words.push_back(line.substr(i, end - i));
        i = end + 1;
    }
    return words;
}

}  // namespace

std::string encode(const Message& message) {
    std::string out;
    out += static_cast<char>(message.kind);
    out += ' ';
    out += std::to_string(message.id);
    out += ' ';
    append_field(out, message.name);
    for (const std::string& f : message.fields) {
        out += ' ';
        append_field(out, f);
    }
    out += '\n';
    return out;
}

std::optional<Message> decode(std::string_view line) {
    // A carriage return inside a field is written %0D, so a raw one at the end is not data.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::vector<std::string_view> words = split_words(line);
    if (words.size() < 3 || words[0].size() != 1) return std::nullopt;
    Message m;
    switch (words[0][0]) {
    case '?': m.kind = Kind::request; break;
    case '=': m.kind = Kind::answer; break;
    case '!': m.kind = Kind::indication; break;
    default: return std::nullopt;
    }
    std::string_view id = words[1];
    // The whole word must be the number: "12x", "-1" and 4294967296, which is too big for 32 bits,
    // are refused.
    auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), m.id);
    if (ec != std::errc() || end != id.data() + id.size() || id.empty()) return std::nullopt;
    std::optional<std::string> name = unescape(words[2]);
    if (!name || name->empty()) return std::nullopt;
    m.name = std::move(*name);
    for (size_t i = 3; i < words.size(); ++i) {
        std::optional<std::string> f = unescape(words[i]);
        if (!f) return std::nullopt;
        m.fields.push_back(std::move(*f));
    }
    return m;
}

Message request(uint32_t id, std::string_view name, std::vector<std::string> fields) {
    return Message{Kind::request, id, std::string(name), std::move(fields)};
}

Message answer_ok(uint32_t id, std::vector<std::string> fields) {
    return Message{Kind::answer, id, std::string(kOk), std::move(fields)};
}

Message answer_error(uint32_t id, std::string reason) {
    return Message{Kind::answer, id, std::string(kError), {std::move(reason)}};
}

Message indication(std::string_view name, std::vector<std::string> fields) {
    return Message{Kind::indication, 0, std::string(name), std::move(fields)};
}

// State carries over between calls, so a line may come in any number of pieces. A line of 16384
// characters is kept; one more discards it, and input is skipped up to the next newline.
void LineSplitter::feed(std::string_view bytes) {
    for (char c : bytes) {
        if (c == '\n') {
            if (!skipping_) lines_.push_back(std::move(current_));
            // Also puts the moved-from string back into a known empty state.
            current_.clear();
            skipping_ = false;
        } else if (!skipping_) {
            if (current_.size() < kMaxLine) {
                current_ += c;
            } else {
                current_.clear();
                skipping_ = true;
            }
        }
    }
}

std::optional<std::string> LineSplitter::next() {
    if (lines_.empty()) return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
}

std::optional<long long> to_number(std::string_view text) {
    // from_chars accepts a minus sign but not a plus, so the plus is removed first: "+7" gives 7,
    // while "" and "7x" give nullopt.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    long long v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

}  // namespace nx::link
