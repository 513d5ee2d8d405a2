/*
 * Holds typed property values in key-sorted maps and writes them as JSON text. Setters on
 * ObjectNode wrap their argument in a ValueNode and replace what the key held; ToJson then walks
 * the entries, and ValueNode and ObjectNode call each other's AppendJson for nested objects. All
 * output is appended to one string passed down by reference. Strings are checked when they are
 * set, while escaping and the repair of bad bytes happen on output.
 */
#include "zentrik_analytics/properties_node.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <locale>
#include <sstream>

#include <nlohmann/json.hpp>

namespace zentrik_analytics {
namespace utils {

namespace {

constexpr size_t kMaxStringValueBytes = 8192;

const ObjectNode &emptyObject() {
    // One shared instance, so objectValue can return a reference even when there is no object to
    // refer to.
    static const ObjectNode empty;
    return empty;
}

// Quoted and escaped; control characters become \uXXXX, and bytes that are not
// UTF-8 (only possible through SetRawString) are replaced rather than emitted raw.
void appendQuoted(std::string &out, const std::string &text) {
    // The replace handler matters: with the default one, dump throws on bytes that are not UTF-8.
    out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void appendNumber(std::string &out, double value) {
    if (!std::isfinite(value)) {
        // JSON has no spelling for NaN or infinity; null keeps the record parseable.
        out += "null";
        return;
    }
    // Fifteen significant digits give the short form people expect: 0.1 is written as 0.1, not
    // 0.10000000000000001. The price is that 0.1 + 0.2 is written as 0.3.
    std::ostringstream text;
    // The global locale may use a decimal comma or digit grouping, which would break the JSON.
    text.imbue(std::locale::classic());
    text.precision(15);
    text << value;
    // Near the largest double the 15-digit form rounds up past it
    // (1.79769313486232e+308): such text no longer reads back as a number, and
    // the record would be refused when the staging file is loaded again.
    std::istringstream back(text.str());
    back.imbue(std::locale::classic());
    double reread = 0;
    if (!(back >> reread) || !std::isfinite(reread)) {
        text.str({});
        // Seventeen digits identify a double exactly, so the largest one becomes
        // 1.7976931348623157e+308 and reads back as finite.
        text.precision(17);
        text << value;
    }
    out += text.str();
}

// Written in the machine's local time zone without an offset, so the same seconds value gives
// different text on machines in different zones. Milliseconds are padded to three digits: 7
// becomes "007".
void appendDateTime(std::string &out, const ValueNode::DateTime &value) {
    std::time_t seconds = static_cast<std::time_t>(value.seconds);
    std::tm local{};
    localtime_r(&seconds, &local);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "\"%04d-%02d-%02d %02d:%02d:%02d.%03d\"", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, value.milliseconds);
    out += buffer;
}

bool inRange(unsigned char byte, unsigned char low, unsigned char high) {
    return byte >= low && byte <= high;
}

} // namespace

// Walks the bytes one UTF-8 sequence at a time: the lead byte fixes the length and the range of
// the second byte, then the index jumps past the sequence. "é" is C3 A9, so the lead C3 gives
// length 2 and A9 lies within 80 to BF. Empty text is valid.
bool IsValidStringValue(const std::string &value) {
    if (value.size() > kMaxStringValueBytes) {
        return false;
    }
    const auto *bytes = reinterpret_cast<const unsigned char *>(value.data());
    const size_t size = value.size();
    size_t i = 0;
    while (i < size) {
        const unsigned char lead = bytes[i];
        if (lead < 0x80) {
            // Control characters other than TAB, LF and CR are refused, and so are NUL and DEL
            // (0x7F).
            if (!(inRange(lead, 0x20, 0x7E) || lead == '\t' || lead == '\n' || lead == '\r')) {
                return false;
            }
            ++i;
            continue;
        }
        // The table of well-formed UTF-8 byte sequences: the range allowed for
        // the second byte depends on the lead byte, the rest are plain continuations.
        unsigned char secondLow = 0x80;
        unsigned char secondHigh = 0xBF;
        size_t length = 0;
        // C0 and C1 are left out because they could only start overlong forms of ASCII characters.
        if (inRange(lead, 0xC2, 0xDF)) {
            length = 2;
        } else if (lead == 0xE0) {
            length = 3;
            // A lower second byte would be an overlong form of a character below U+0800.
            secondLow = 0xA0;
        } else if (inRange(lead, 0xE1, 0xEC) || inRange(lead, 0xEE, 0xEF)) {
            length = 3;
        } else if (lead == 0xED) {
            length = 3;
            // ED A0 and above would encode the surrogates U+D800 to U+DFFF, which are not
            // characters.
            secondHigh = 0x9F;
        } else if (lead == 0xF0) {
            length = 4;
            // A lower second byte would be an overlong form of a character below U+10000.
            secondLow = 0x90;
        } else if (inRange(lead, 0xF1, 0xF3)) {
            length = 4;
        } else if (lead == 0xF4) {
            length = 4;
            // F4 8F BF BF is U+10FFFF, the last code point; anything higher is refused.
            secondHigh = 0x8F;
        } else {
            // Reached by a continuation byte without a lead, by C0 and C1, and by F5 to FF.
            return false;
        }
        // The length test has to come first: it stops a sequence cut off at the end of the text
        // from being read past the buffer.
        if (size - i < length || !inRange(bytes[i + 1], secondLow, secondHigh)) {
            return false;
        }
        for (size_t k = 2; k < length; ++k) {
            if (!inRange(bytes[i + k], 0x80, 0xBF)) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

ValueNode::ValueNode() = default;

ValueNode::ValueNode(double value) : type_(NUMBER), number_(value) {}

ValueNode::ValueNode(int64_t value) : type_(INT), int_(value) {}

ValueNode::ValueNode(bool value) : type_(BOOL), bool_(value) {}

ValueNode::ValueNode(const std::string &value) : type_(STRING), string_data_(value) {}

ValueNode::ValueNode(const std::vector<std::string> &value) : type_(LIST), list_data_(value) {}

ValueNode::ValueNode(int64_t seconds, int32_t milliseconds) : type_(DATETIME), date_time_{seconds, milliseconds} {}

// Stores a plain ObjectNode copy, so a derived object passed in keeps its entries but not its
// overrides.
ValueNode::ValueNode(const ObjectNode &value) : type_(OBJECT), object_data_(std::make_unique<ObjectNode>(value)) {}

// Written out by hand because a unique_ptr cannot be copied; the nested object is cloned instead.
// A new data member must be added here too, or copies silently lose it.
ValueNode::ValueNode(const ValueNode &other)
    : type_(other.type_), number_(other.number_), int_(other.int_), bool_(other.bool_), date_time_(other.date_time_),
      string_data_(other.string_data_), list_data_(other.list_data_),
      object_data_(other.object_data_ ? std::make_unique<ObjectNode>(*other.object_data_) : nullptr) {}

// Defaulted here and not in the header, because unique_ptr needs the complete ObjectNode type to
// delete it.
ValueNode::ValueNode(ValueNode &&other) noexcept = default;

ValueNode &ValueNode::operator=(const ValueNode &other) {
    if (this != &other) {
        // The full copy exists before anything is overwritten, so an exception leaves this value
        // intact, and `other` may even live inside the object being replaced.
        ValueNode copy(other);
        *this = std::move(copy);
    }
    return *this;
}

ValueNode &ValueNode::operator=(ValueNode &&other) noexcept = default;

ValueNode::~ValueNode() = default;

const ObjectNode &ValueNode::objectValue() const {
    // The pointer is null for the other types, and also for an OBJECT value that has been moved
    // from, since the move leaves type_ as it was.
    return object_data_ ? *object_data_ : emptyObject();
}

// Only the member selected by type_ is written. A default-constructed value is a NUMBER and comes
// out as 0.
void ValueNode::AppendJson(std::string &out) const {
    switch (type_) {
    case NUMBER:
        appendNumber(out, number_);
        break;
    case INT:
        out += std::to_string(int_);
        break;
    case STRING:
        appendQuoted(out, string_data_);
        break;
    case LIST:
        out += '[';
        for (size_t i = 0; i < list_data_.size(); ++i) {
            if (i != 0) {
                out += ',';
            }
            appendQuoted(out, list_data_[i]);
        }
        out += ']';
        break;
    case DATETIME:
        appendDateTime(out, date_time_);
        break;
    case BOOL:
        out += bool_ ? "true" : "false";
        break;
    case OBJECT:
        objectValue().AppendJson(out);
        break;
    }
}

ObjectNode::ObjectNode(ObjectNode &&other) noexcept : entries_(std::move(other.entries_)) {
    // The standard leaves a moved-from map in an unspecified state; clearing it makes the source
    // dependably empty.
    other.entries_.clear();
}

ObjectNode &ObjectNode::operator=(ObjectNode &&other) noexcept {
    // Without this test a self-move would end in the clear below and lose every entry.
    if (this != &other) {
        entries_ = std::move(other.entries_);
        other.entries_.clear();
    }
    return *this;
}

void ObjectNode::SetList(const std::string &key, const std::vector<std::string> &value) {
    entries_[key] = ValueNode(value);
}

void ObjectNode::SetObject(const std::string &key, const ObjectNode &value) {
    // Copy first: `value` may be this node itself or live inside it.
    ValueNode copy(value);
    entries_[key] = std::move(copy);
}

void ObjectNode::SetNumber(const std::string &key, double value) {
    entries_[key] = ValueNode(value);
}

// An overload of its own keeps a plain int argument from being ambiguous between double and
// int64_t; the value is stored as INT.
void ObjectNode::SetNumber(const std::string &key, int32_t value) {
    entries_[key] = ValueNode(static_cast<int64_t>(value));
}

void ObjectNode::SetNumber(const std::string &key, int64_t value) {
    entries_[key] = ValueNode(value);
}

void ObjectNode::SetBool(const std::string &key, bool value) {
    entries_[key] = ValueNode(value);
}

void ObjectNode::SetString(const std::string &key, const std::string &value) {
    // IsValidStringValue checks the length as well; testing it here first gives an overlong text
    // its own message. 8192 bytes pass, 8193 do not.
    if (value.size() > kMaxStringValueBytes) {
        std::cerr << "String property '" << key << "' is too long, value: " << value << std::endl;
        return;
    }
    if (!IsValidStringValue(value)) {
        std::cerr << "String property '" << key << "' is not valid UTF-8 string, value: " << value << std::endl;
        return;
    }
    entries_[key] = ValueNode(value);
}

void ObjectNode::SetString(const std::string &key, const char *value) {
    if (value == nullptr) {
        std::cerr << "String property '" << key << "' value is NULL" << std::endl;
        return;
    }
    SetString(key, std::string(value));
}

void ObjectNode::SetRawString(const std::string &key, const std::string &value) {
    entries_[key] = ValueNode(value);
}

void ObjectNode::SetStrings(const std::map<std::string, std::string> &values) {
    // Each pair passes the checks of SetString on its own, so one refused value does not hold back
    // the others.
    for (const auto &[key, value] : values) {
        SetString(key, value);
    }
}

void ObjectNode::SetDateTime(const std::string &key, int64_t seconds, int32_t milliseconds) {
    entries_[key] = ValueNode(seconds, milliseconds);
}

std::string ObjectNode::GetString(const std::string &key) const {
    const ValueNode *value = Find(key);
    // A missing key, a value of another type and a stored empty string all give the same empty
    // result; use Find to tell them apart.
    return value && value->type() == ValueNode::STRING ? value->stringValue() : std::string();
}

void ObjectNode::MergeFrom(const ObjectNode &other) {
    if (&other == this) {
        return;
    }
    for (const auto &[key, value] : other.entries_) {
        // On equal keys the value from `other` wins, whatever type the key held before.
        entries_[key] = value;
    }
}

std::string ObjectNode::ToJson() const {
    std::string out;
    AppendJson(out);
    return out;
}

void ObjectNode::AppendJson(std::string &out) const {
    out += '{';
    bool first = true;
    for (const auto &[key, value] : entries_) {
        if (!first) {
            out += ',';
        }
        first = false;
        // Keys are not checked when they are set, so they need the same escaping as values. Two
        // entries give {"a":1,"b":true}.
        appendQuoted(out, key);
        out += ':';
        value.AppendJson(out);
    }
    out += '}';
}

// The pointer refers to the map's own entry. Adding other keys does not disturb it, but removing
// this key, clearing the node or assigning to it does.
const ValueNode *ObjectNode::Find(const std::string &key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
}

} // namespace utils

void PropertiesNode::SetObject(const std::string &, const utils::ObjectNode &) {
    // Event properties stay flat: the collector has no nested property type.
}

} // namespace zentrik_analytics
