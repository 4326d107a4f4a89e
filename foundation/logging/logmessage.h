#ifndef FOUNDATION_LOGGING_LOGMESSAGE_H
#define FOUNDATION_LOGGING_LOGMESSAGE_H

// The library's log messages: a free text and named attributes, printed
// into one log statement as the text followed by the attributes as
// name=value pairs between braces:
//
//     QV_LOG_SET_CATEGORY("qvlink.session");
//     LogMessage message;
//     message << "Connection lost" << platformIdAttribute(2) << endpointAttribute(host);
//     QV_LOG_WARN << message;    // Connection lost { PlatformId=2 Endpoint=... }
//
// An attribute's value kind decides its list: `int` and 64-bit unsigned
// values go to the integer list and print in decimal; every other kind (a
// 16-bit or unsigned 32-bit number, a text, an enumerator or an object with
// a stream output of its own, an optional value) goes to the text list as
// its printed text ("NULL" for an absent optional value). Integer attributes
// always print before text attributes, each list in the order of appending.
//
// Types of the layers above the foundation (correlation ids, connection
// contexts, request ids ...) become attribute values through the generic
// constructor: the attribute keeps its own copy of the object and prints it
// with the object's stream output when it is appended to a message. Their
// makers live next to those types.

#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/codec/nullablevalue.h"
#include "foundation/memory/allocator.h"

namespace qvlink::foundation {

namespace log_detail {

template <class T>
concept StreamPrintable = requires(std::ostream& stream, const T& value) { stream << value; };

// Objects kept by an attribute until it is printed.
template <class T>
concept AttributeObject =
    (std::is_class_v<T> || std::is_enum_v<T>) && StreamPrintable<T> &&
    !std::is_convertible_v<const T&, std::string_view>;

}  // namespace log_detail

class LogAttribute {
  public:
    using String = std::basic_string<char, std::char_traits<char>, StlAllocator<char>>;

    // Integer kinds.
    LogAttribute(std::string_view name, int value);
    LogAttribute(std::string_view name, std::uint64_t value);

    // Kinds printed into the text list.
    LogAttribute(std::string_view name, std::int16_t value);
    LogAttribute(std::string_view name, std::uint32_t value);
    LogAttribute(std::string_view name, std::string_view text);
    LogAttribute(std::string_view name, const char* text)
    : LogAttribute(name, std::string_view(text ? text : ""))
    {
    }
    LogAttribute(std::string_view name, const std::string& text)
    : LogAttribute(name, std::string_view(text))
    {
    }

    // An enumerator or an object printed by its own stream output; the
    // attribute keeps a copy of it.
    template <log_detail::AttributeObject T>
    LogAttribute(std::string_view name, const T& value)
    : LogAttribute(name)
    {
        d_object_p = makeHolder<ObjectHolder<T>>(value);
    }

    // An optional value: its printed form, or "NULL" when it is absent.
    template <class T>
    LogAttribute(std::string_view name, const NullableValue<T>& value)
    : LogAttribute(name)
    {
        d_object_p = makeHolder<NullableHolder<T>>(value);
    }

    LogAttribute(const LogAttribute& original);
    LogAttribute& operator=(const LogAttribute& rhs);
    ~LogAttribute();

    std::string_view name() const { return d_name; }

    // True for the integer kinds.
    bool isInteger() const { return d_kind == e_INTEGER; }

    // The value of an integer kind (a 64-bit unsigned value as its bits).
    std::int64_t integerValue() const { return d_integer; }

    // Writes the value: the decimal number of an integer kind, else the
    // printed text.
    void printValue(std::ostream& stream) const;

    // The printed value as text.
    std::string valueText() const;

  private:
    enum Kind { e_INTEGER, e_TEXT, e_OBJECT };

    struct ValueHolder {
        virtual ~ValueHolder() = default;
        virtual void print(std::ostream& stream) const = 0;
        virtual ValueHolder* clone(Allocator* allocator) const = 0;
    };

    template <class T>
    struct ObjectHolder : ValueHolder {
        explicit ObjectHolder(const T& value)
        : d_value(value)
        {
        }
        void print(std::ostream& stream) const override { stream << d_value; }
        ValueHolder* clone(Allocator* allocator) const override
        {
            return makeHolderIn<ObjectHolder>(allocator, d_value);
        }
        T d_value;
    };

    template <class T>
    struct NullableHolder : ValueHolder {
        explicit NullableHolder(const NullableValue<T>& value)
        : d_value(value)
        {
        }
        void print(std::ostream& stream) const override
        {
            if (d_value.isNull()) {
                stream << "NULL";
            }
            else {
                stream << d_value.value();
            }
        }
        ValueHolder* clone(Allocator* allocator) const override
        {
            return makeHolderIn<NullableHolder>(allocator, d_value);
        }
        NullableValue<T> d_value;
    };

    template <class HOLDER, class VALUE>
    static ValueHolder* makeHolderIn(Allocator* allocator, const VALUE& value)
    {
        void* memory = allocator->allocate(sizeof(HOLDER));
        try {
            return new (memory) HOLDER(value);
        }
        catch (...) {
            allocator->deallocate(memory);
            throw;
        }
    }

    template <class HOLDER, class VALUE>
    ValueHolder* makeHolder(const VALUE& value)
    {
        d_kind = e_OBJECT;
        return makeHolderIn<HOLDER>(d_allocator_p, value);
    }

    // An attribute named `name` without a value yet.
    explicit LogAttribute(std::string_view name);

    void destroyObject();

    Allocator* d_allocator_p;
    String d_name;
    Kind d_kind = e_INTEGER;
    std::int64_t d_integer = 0;
    String d_text;                     // e_TEXT
    ValueHolder* d_object_p = nullptr;  // e_OBJECT, owned
};

class LogMessage {
  public:
    using String = std::basic_string<char, std::char_traits<char>, StlAllocator<char>>;
    using TextAttribute = std::pair<String, String>;
    using IntegerAttribute = std::pair<String, std::int64_t>;
    using TextAttributes = std::vector<TextAttribute, StlAllocator<TextAttribute>>;
    using IntegerAttributes = std::vector<IntegerAttribute, StlAllocator<IntegerAttribute>>;

    // Room reserved in each attribute list at construction.
    static constexpr std::size_t k_RESERVED_ATTRIBUTES = 8;

    // An empty message whose attribute lists use `allocator` (the default
    // allocator when null); the text always uses the default allocator.
    explicit LogMessage(Allocator* allocator = nullptr);

    LogMessage(const LogMessage&) = delete;
    LogMessage& operator=(const LogMessage&) = delete;

    void appendText(std::string_view text) { d_text.append(text.data(), text.size()); }

    // Appends the attribute to the list its kind selects; the text is not
    // changed.
    void appendAttribute(const LogAttribute& attribute);

    const String& text() const { return d_text; }
    const TextAttributes& textAttributes() const { return d_textAttributes; }
    const IntegerAttributes& integerAttributes() const { return d_integerAttributes; }

    // The text; then, when there is any attribute, " { ", each integer
    // attribute as name=value followed by a blank, each text attribute the
    // same way, and "} ".
    std::ostream& print(std::ostream& stream) const;

  private:
    Allocator* d_allocator_p;
    String d_text;
    TextAttributes d_textAttributes;
    IntegerAttributes d_integerAttributes;
};

inline LogMessage& operator<<(LogMessage& message, std::string_view text)
{
    message.appendText(text);
    return message;
}

inline LogMessage& operator<<(LogMessage& message, const char* text)
{
    message.appendText(text ? std::string_view(text) : std::string_view());
    return message;
}

inline LogMessage& operator<<(LogMessage& message, const std::string& text)
{
    message.appendText(text);
    return message;
}

inline LogMessage& operator<<(LogMessage& message, const LogAttribute& attribute)
{
    message.appendAttribute(attribute);
    return message;
}

// Any other printable value: its stream output appended to the text.
// (The message type is a template parameter, tested first, so that looking
// for a stream output of some type never has to consider this operator.)
template <class MESSAGE, class T>
    requires std::is_same_v<MESSAGE, LogMessage> && (!std::is_same_v<T, LogAttribute>) &&
             (!std::is_convertible_v<const T&, std::string_view>) && log_detail::StreamPrintable<T>
LogMessage& operator<<(MESSAGE& message, const T& value)
{
    std::ostringstream text;
    text << value;
    message.appendText(text.str());
    return message;
}

// Writes the printed form of `message` to `stream`.
std::ostream& printLogMessage(std::ostream& stream, const LogMessage& message);

// The same, so that a message goes into a log statement in one piece.
inline std::ostream& operator<<(std::ostream& stream, const LogMessage& message)
{
    return printLogMessage(stream, message);
}

// --- The attribute makers ----------------------------------------------------
// Each fixes one attribute name. The makers for the correlation id, the
// connection context and the request id are next to those types.

LogAttribute endpointAttribute(std::string_view endpoint);
LogAttribute platformIdAttribute(int platformId);
LogAttribute prologMessageTypeAttribute(std::int16_t messageType);
LogAttribute prologMessageTypeAttribute(std::string_view messageType);
LogAttribute contextIdAttribute(std::uint32_t contextId);
LogAttribute resultCodeAttribute(int resultCode);
LogAttribute fieldIdAttribute(int fieldId);
LogAttribute fieldNameAttribute(std::string_view fieldName);
LogAttribute streamHandleAttribute(std::uint64_t streamHandle);
LogAttribute streamIdAttribute(std::uint64_t streamId);
LogAttribute topicIdAttribute(std::uint64_t topicId);

// The enumerator makers print the enumerator's name through its stream
// output.
template <class E>
    requires std::is_enum_v<E>
LogAttribute requestResultAttribute(E result)
{
    return LogAttribute("RequestResult", result);
}

template <class E>
    requires std::is_enum_v<E>
LogAttribute requestStatusAttribute(E status)
{
    return LogAttribute("RequestStatus", status);
}

template <class E>
    requires std::is_enum_v<E>
LogAttribute sendResultAttribute(E result)
{
    return LogAttribute("SendResult", result);
}

}  // namespace qvlink::foundation

#endif
