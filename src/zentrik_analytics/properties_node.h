#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zentrik_analytics {
namespace utils {

class ObjectNode;

// One property value. Only the member that matches `type` carries meaning; the
// others stay cleared. A value owns everything it holds, including a nested
// object, so copies never share state with their source.
class ValueNode {
public:
    enum Type : int32_t { NUMBER = 0, INT = 1, STRING = 2, LIST = 3, DATETIME = 4, BOOL = 5, OBJECT = 6 };

    struct DateTime {
        int64_t seconds = 0;
        int32_t milliseconds = 0;
    };

    ValueNode();
    explicit ValueNode(double value);
    explicit ValueNode(int64_t value);
    explicit ValueNode(bool value);
    explicit ValueNode(const std::string &value);
    explicit ValueNode(const std::vector<std::string> &value);
    ValueNode(int64_t seconds, int32_t milliseconds);
    explicit ValueNode(const ObjectNode &value);

    ValueNode(const ValueNode &other);
    ValueNode(ValueNode &&other) noexcept;
    ValueNode &operator=(const ValueNode &other);
    ValueNode &operator=(ValueNode &&other) noexcept;
    ~ValueNode();

    Type type() const { return type_; }
    double numberValue() const { return number_; }
    int64_t intValue() const { return int_; }
    bool boolValue() const { return bool_; }
    const DateTime &dateTimeValue() const { return date_time_; }
    const std::string &stringValue() const { return string_data_; }
    const std::vector<std::string> &listValue() const { return list_data_; }
    // Never null for an OBJECT value; an empty object for every other type.
    const ObjectNode &objectValue() const;

    // Appends the JSON form of this value.
    void AppendJson(std::string &out) const;

private:
    Type type_ = NUMBER;
    double number_ = 0;
    int64_t int_ = 0;
    bool bool_ = false;
    DateTime date_time_;
    std::string string_data_;
    std::vector<std::string> list_data_;
    // Held through a pointer only because the two types nest in each other; the
    // copy operations copy the object itself.
    std::unique_ptr<ObjectNode> object_data_;
};

// An ordered map from key to value. The byte order of the keys is the member
// order of the JSON text.
class ObjectNode {
public:
    using Entries = std::map<std::string, ValueNode>;

    ObjectNode() = default;
    ObjectNode(const ObjectNode &) = default;
    ObjectNode(ObjectNode &&other) noexcept;
    ObjectNode &operator=(const ObjectNode &) = default;
    ObjectNode &operator=(ObjectNode &&other) noexcept;
    virtual ~ObjectNode() = default;

    virtual void SetList(const std::string &key, const std::vector<std::string> &value);
    virtual void SetObject(const std::string &key, const ObjectNode &value);

    void SetNumber(const std::string &key, double value);
    void SetNumber(const std::string &key, int32_t value);
    void SetNumber(const std::string &key, int64_t value);
    void SetBool(const std::string &key, bool value);
    // Checked: at most 8192 bytes of printable ASCII, TAB/LF/CR or well-formed
    // UTF-8; a refused value keeps what the key held and writes a diagnostic.
    void SetString(const std::string &key, const std::string &value);
    void SetString(const std::string &key, const char *value);
    // Unchecked, for texts the client produces itself.
    void SetRawString(const std::string &key, const std::string &value);
    void SetStrings(const std::map<std::string, std::string> &values);
    void SetDateTime(const std::string &key, int64_t seconds, int32_t milliseconds);

    void Clear() { entries_.clear(); }
    std::string GetString(const std::string &key) const;
    void MergeFrom(const ObjectNode &other);
    std::string ToJson() const;
    void AppendJson(std::string &out) const;

    const ValueNode *Find(const std::string &key) const;
    bool Remove(const std::string &key) { return entries_.erase(key) != 0; }
    bool Empty() const { return entries_.empty(); }
    const Entries &entries() const { return entries_; }

private:
    Entries entries_;
};

// True when `value` is within the string property rules of SetString.
bool IsValidStringValue(const std::string &value);

} // namespace utils

// Event and common properties: a flat map, so nested objects are ignored.
class PropertiesNode : public utils::ObjectNode {
public:
    void SetObject(const std::string &key, const utils::ObjectNode &value) override;
};

} // namespace zentrik_analytics
