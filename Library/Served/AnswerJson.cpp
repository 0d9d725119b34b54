/*
 * Turns a JSON answer text into a ParsedAnswer, or into nothing when the text or its shape is
 * wrong. Reader is a small recursive-descent JSON parser that builds a Value tree, with a depth
 * limit. Arrays and objects sit behind shared_ptr, which lets Value contain itself. ParseAnswer
 * then checks the required members and their types through Member, As and Integer, which turn
 * absent or wrong-typed members into null. Any bad required part rejects the whole answer rather
 * than giving a partial one.
 */
#include "AnswerJson.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <variant>

namespace morvane::served {

namespace {

// Declared ahead because Object and Array hold Value, while Value holds them only through
// shared_ptr, which accepts the incomplete type.
struct Value;
using Object = std::map<std::string, Value, std::less<>>;
using Array = std::vector<Value>;

// Every JSON number becomes a double; Integer later decides whether it is a whole number in range.
struct Value {
    // null, bool, number, string, array, object
    std::variant<std::monostate, bool, double, std::string, std::shared_ptr<Array>, std::shared_ptr<Object>> v;
};

// An answer nests three levels deep; anything far deeper is not one, and
// must not run the reader out of stack.
constexpr int kMaxDepth = 16;

// m_at is the one cursor that every parse step advances. After a failure its position is left
// wherever the failure happened, which Document ignores because it then returns nothing.
class Reader {
public:
    explicit Reader(std::string_view text) : m_text(text) {}

    // Trailing blanks are allowed, but any other leftover text fails the whole document, so "{} x"
    // is rejected.
    std::optional<Value> Document() {
        auto value = Parse(0);
        Blank();
        if (!value || m_at != m_text.size()) return std::nullopt;
        return value;
    }

private:
    // Exactly JSON's four whitespace characters.
    void Blank() {
        while (m_at < m_text.size() &&
               (m_text[m_at] == ' ' || m_text[m_at] == '\t' || m_text[m_at] == '\n' || m_text[m_at] == '\r'))
            ++m_at;
    }

    // substr clamps at the end, so a word longer than the rest of the text just fails to match.
    // The cursor moves only on a match.
    bool Take(std::string_view word) {
        if (m_text.substr(m_at, word.size()) != word) return false;
        m_at += word.size();
        return true;
    }

    // The root is at depth 0, so a value more than 16 levels below it is refused. The first
    // character picks the kind of value; anything unrecognised goes to ParseNumber, which also
    // fails on text like "nul".
    std::optional<Value> Parse(int depth) {
        if (depth > kMaxDepth) return std::nullopt;
        Blank();
        if (m_at >= m_text.size()) return std::nullopt;
        const char c = m_text[m_at];
        if (c == '{') return ParseObject(depth);
        if (c == '[') return ParseArray(depth);
        if (c == '"') {
            auto text = ParseString();
            if (!text) return std::nullopt;
            return Value{std::move(*text)};
        }
        if (Take("null")) return Value{};
        if (Take("true")) return Value{true};
        if (Take("false")) return Value{false};
        return ParseNumber();
    }

    // Scans loosely over number characters, then requires strtod to consume all of them. "1.5e3"
    // gives 1500, while "1-2" is scanned whole, strtod stops at "-", and it is rejected.
    std::optional<Value> ParseNumber() {
        const std::size_t start = m_at;
        if (m_at < m_text.size() && m_text[m_at] == '-') ++m_at;
        while (m_at < m_text.size() &&
               ((m_text[m_at] >= '0' && m_text[m_at] <= '9') || m_text[m_at] == '.' || m_text[m_at] == 'e' ||
                m_text[m_at] == 'E' || m_text[m_at] == '+' || m_text[m_at] == '-'))
            ++m_at;
        if (m_at == start) return std::nullopt;
        const std::string digits(m_text.substr(start, m_at - start));
        char* end = nullptr;
        const double number = std::strtod(digits.c_str(), &end);
        if (end != digits.c_str() + digits.size()) return std::nullopt;
        return Value{number};
    }

    // Encodes one code point; for example, 0xE9 becomes 0xC3 0xA9 through the two-byte branch
    // (0xC0|3 and 0x80|0x29).
    static void AppendUtf8(std::string& out, unsigned code) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    // Needs exactly four hex digits in either case and advances past them; "00e9" gives 0xE9.
    std::optional<unsigned> Hex4() {
        if (m_at + 4 > m_text.size()) return std::nullopt;
        unsigned value = 0;
        for (int k = 0; k < 4; ++k) {
            const char h = m_text[m_at++];
            value <<= 4;
            if (h >= '0' && h <= '9')
                value |= static_cast<unsigned>(h - '0');
            else if (h >= 'a' && h <= 'f')
                value |= static_cast<unsigned>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F')
                value |= static_cast<unsigned>(h - 'A' + 10);
            else
                return std::nullopt;
        }
        return value;
    }

    // Expects m_at on the opening quote. Raw control characters below 0x20 are refused, and bytes
    // from 0x80 up are copied as they are.
    std::optional<std::string> ParseString() {
        ++m_at;  // the opening quote
        std::string out;
        while (m_at < m_text.size()) {
            const char c = m_text[m_at++];
            if (c == '"') return out;
            if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (m_at >= m_text.size()) return std::nullopt;
            switch (m_text[m_at++]) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                auto code = Hex4();
                if (!code) return std::nullopt;
                if (*code >= 0xD800 && *code < 0xDC00) {
                    // A pair's second half must follow; alone, the half is
                    // no character.
                    if (!Take("\\u")) return std::nullopt;
                    const auto low = Hex4();
                    if (!low || *low < 0xDC00 || *low >= 0xE000) return std::nullopt;
                    code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
                } else if (*code >= 0xDC00 && *code < 0xE000) {
                    return std::nullopt;
                }
                AppendUtf8(out, *code);
                break;
            }
            default: return std::nullopt;
            }
        }
        // The text ended before a closing quote.
        return std::nullopt;
    }

    std::optional<Value> ParseArray(int depth) {
        ++m_at;
        auto array = std::make_shared<Array>();
        Blank();
        // "[]" is handled before the loop, so a trailing comma as in "[1,]" reaches Parse at "]"
        // and fails.
        if (Take("]")) return Value{array};
        for (;;) {
            auto item = Parse(depth + 1);
            if (!item) return std::nullopt;
            array->push_back(std::move(*item));
            Blank();
            if (Take("]")) return Value{array};
            if (!Take(",")) return std::nullopt;
        }
    }

    std::optional<Value> ParseObject(int depth) {
        ++m_at;
        auto object = std::make_shared<Object>();
        Blank();
        if (Take("}")) return Value{object};
        for (;;) {
            Blank();
            // Keys must be strings; an unquoted key such as {a:1} fails here.
            if (m_at >= m_text.size() || m_text[m_at] != '"') return std::nullopt;
            auto key = ParseString();
            if (!key) return std::nullopt;
            Blank();
            if (!Take(":")) return std::nullopt;
            auto item = Parse(depth + 1);
            if (!item) return std::nullopt;
            (*object)[std::move(*key)] = std::move(*item);
            Blank();
            if (Take("}")) return Value{object};
            if (!Take(",")) return std::nullopt;
        }
    }

    std::string_view m_text;
    std::size_t m_at = 0;
};

// The std::less<> comparator lets find take a string_view without building a std::string.
const Value* Member(const Object& object, std::string_view key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &found->second;
}

template <class T>
const T* As(const Value* value) {
    // A null input gives null, so a lookup and its type check need only one test afterwards.
    return value == nullptr ? nullptr : std::get_if<T>(&value->v);
}

std::optional<int> Integer(const Value* value, double low, double high) {
    const double* number = As<double>(value);
    // The range test comes before the cast, so the cast is always defined; the equality rejects
    // fractions. 255.0 gives 255, while 2.5 and 256 fail.
    if (number == nullptr || *number < low || *number > high || *number != static_cast<long long>(*number))
        return std::nullopt;
    return static_cast<int>(*number);
}

}  // namespace

std::optional<ParsedAnswer> ParseAnswer(std::string_view json) {
    const auto document = Reader(json).Document();
    if (!document) return std::nullopt;
    // The root must be an object; a top-level array or number is not an answer.
    const auto* root = As<std::shared_ptr<Object>>(&*document);
    if (root == nullptr) return std::nullopt;
    const Object& object = **root;

    ParsedAnswer answer;
    const bool* ok = As<bool>(Member(object, "ok"));
    const auto highest = Integer(Member(object, "highestAddress"), 0, 255);
    const auto* frames = As<std::shared_ptr<Array>>(Member(object, "frames"));
    const auto* details = As<std::shared_ptr<Array>>(Member(object, "errorDetails"));
    // ok, highestAddress (0..255), frames and errorDetails are required; a missing or wrong-typed
    // one rejects the answer.
    if (ok == nullptr || !highest || frames == nullptr || details == nullptr) return std::nullopt;
    answer.ok = *ok;
    answer.highestAddress = *highest;

    const Value* value = Member(object, "value");
    // An absent value and a null one both leave answer.value unset; any other value must be an
    // integer from 0 to 255.
    if (value != nullptr && !std::holds_alternative<std::monostate>(value->v)) {
        answer.value = Integer(value, 0, 255);
        if (!answer.value) return std::nullopt;
    }
    for (const Value& item : **frames) {
        const auto* frame = As<std::shared_ptr<Object>>(&item);
        if (frame == nullptr) return std::nullopt;
        const auto* direction = As<std::string>(Member(**frame, "direction"));
        const auto* bytes = As<std::shared_ptr<Array>>(Member(**frame, "bytes"));
        const bool* refused = As<bool>(Member(**frame, "refused"));
        // Every frame needs a direction string, exactly four bytes and a refused flag. Only
        // "received" sets received; any other direction text counts as sent.
        if (direction == nullptr || bytes == nullptr || (*bytes)->size() != 4 || refused == nullptr)
            return std::nullopt;
        AnswerFrame f;
        for (std::size_t i = 0; i < 4; ++i) {
            const auto byte = Integer(&(**bytes)[i], 0, 255);
            if (!byte) return std::nullopt;
            f.bytes[i] = static_cast<std::uint8_t>(*byte);
        }
        f.received = *direction == "received";
        f.refused = *refused;
        answer.frames.push_back(f);
    }
    for (const Value& item : **details) {
        const auto* detail = As<std::shared_ptr<Object>>(&item);
        if (detail == nullptr) return std::nullopt;
        const auto* location = As<std::string>(Member(**detail, "location"));
        const auto* text = As<std::string>(Member(**detail, "text"));
        if (location == nullptr || text == nullptr) return std::nullopt;
        AnswerDetail d;
        d.location = *location;
        d.text = *text;
        // code is optional, and a fractional code is truncated toward zero.
        if (const double* code = As<double>(Member(**detail, "code"))) d.code = static_cast<long long>(*code);
        answer.details.push_back(std::move(d));
    }
    // warnings may be left out, and non-string entries are skipped here, unlike frames and
    // details, where one bad entry rejects the whole answer.
    if (const auto* warnings = As<std::shared_ptr<Array>>(Member(object, "warnings"))) {
        for (const Value& item : **warnings)
            if (const auto* text = As<std::string>(&item)) answer.warnings.push_back(*text);
    }
    return answer;
}

}  // namespace morvane::served
