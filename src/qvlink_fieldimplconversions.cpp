// The value setters and getters of `FieldImpl` with their conversions.
// Placeholders until the conversions are built: every operation refuses
// with the unsupported-operation code.

#include "src/qvlink_errorutil.h"
#include "src/qvlink_fieldimpl.h"

namespace qvlink {

namespace {

// Records the error and returns what setErrorFormat gives, which every operation below passes on
// unchanged. The name replaces %s, so "getValueAsBool" yields "FieldImpl::getValueAsBool is not
// supported yet"; it must be a zero-terminated string and match the calling method, or the message
// misleads.
int conversionNotBuilt(const char* operation)
{
    return ErrorUtil::setErrorFormat(QVLINK_ERROR_UNSUPPORTED_OPERATION,
                                     "FieldImpl::%s is not supported yet", operation);
}

}  // namespace

// The getters from here on ignore the index and, apart from getValueAsElement, leave the output
// untouched. A caller must test the return code before reading its variable, which otherwise still
// holds its earlier contents.
int FieldImpl::getValueAsBool(bool*, std::uint32_t) const { return conversionNotBuilt("getValueAsBool"); }
int FieldImpl::getValueAsChar(char*, std::uint32_t) const { return conversionNotBuilt("getValueAsChar"); }
int FieldImpl::getValueAsInt32(std::int32_t*, std::uint32_t) const
{
    return conversionNotBuilt("getValueAsInt32");
}
int FieldImpl::getValueAsInt64(std::int64_t*, std::uint32_t) const
{
    return conversionNotBuilt("getValueAsInt64");
}
int FieldImpl::getValueAsFloat32(float*, std::uint32_t) const
{
    return conversionNotBuilt("getValueAsFloat32");
}
int FieldImpl::getValueAsFloat64(double*, std::uint32_t) const
{
    return conversionNotBuilt("getValueAsFloat64");
}
int FieldImpl::getValueAsDatetime(HighPrecisionDatetime*, std::uint32_t) const
{
    return conversionNotBuilt("getValueAsDatetime");
}
// Neither the text pointer nor the length is written.
int FieldImpl::getValueAsString(const char**, std::size_t*, std::uint32_t) const
{
    return conversionNotBuilt("getValueAsString");
}
// Unlike the other getters this one clears its output first, so a caller sees null and not a stale
// element pointer. The result pointer itself must not be null.
int FieldImpl::getValueAsElement(IElement** result, std::uint32_t) const
{
    *result = nullptr;
    return conversionNotBuilt("getValueAsElement");
}
int FieldImpl::getValueAsName(Name*, std::uint32_t) const { return conversionNotBuilt("getValueAsName"); }

// The setters drop both value and index, so the element stays exactly as it was and only the
// recorded error changes.
int FieldImpl::setValueBool(bool, std::uint32_t) { return conversionNotBuilt("setValueBool"); }
int FieldImpl::setValueChar(char, std::uint32_t) { return conversionNotBuilt("setValueChar"); }
int FieldImpl::setValueInt32(std::int32_t, std::uint32_t) { return conversionNotBuilt("setValueInt32"); }
int FieldImpl::setValueInt64(std::int64_t, std::uint32_t) { return conversionNotBuilt("setValueInt64"); }
int FieldImpl::setValueFloat32(float, std::uint32_t) { return conversionNotBuilt("setValueFloat32"); }
int FieldImpl::setValueFloat64(double, std::uint32_t) { return conversionNotBuilt("setValueFloat64"); }
int FieldImpl::setValueString(const char*, std::uint32_t) { return conversionNotBuilt("setValueString"); }
int FieldImpl::setValueDatetime(const HighPrecisionDatetime&, std::uint32_t)
{
    return conversionNotBuilt("setValueDatetime");
}
int FieldImpl::setValueFromName(Name, std::uint32_t) { return conversionNotBuilt("setValueFromName"); }

// The name is not looked up and no sub-element is created, so a refused call has no effect on the
// tree. The final flag is ignored as well.
int FieldImpl::setElementBool(Name, bool, bool) { return conversionNotBuilt("setElementBool"); }
int FieldImpl::setElementChar(Name, char, bool) { return conversionNotBuilt("setElementChar"); }
int FieldImpl::setElementInt32(Name, std::int32_t, bool) { return conversionNotBuilt("setElementInt32"); }
int FieldImpl::setElementInt64(Name, std::int64_t, bool) { return conversionNotBuilt("setElementInt64"); }
int FieldImpl::setElementFloat32(Name, float, bool) { return conversionNotBuilt("setElementFloat32"); }
int FieldImpl::setElementFloat64(Name, double, bool) { return conversionNotBuilt("setElementFloat64"); }
int FieldImpl::setElementString(Name, const char*, bool) { return conversionNotBuilt("setElementString"); }
int FieldImpl::setElementDatetime(Name, const HighPrecisionDatetime&, bool)
{
    return conversionNotBuilt("setElementDatetime");
}
int FieldImpl::setElementFromName(Name, Name, bool) { return conversionNotBuilt("setElementFromName"); }

// The constant is not dereferenced, so a null pointer gets the same refusal as a real one.
int FieldImpl::setValueFromConstant(const ConstantImpl*, std::uint32_t)
{
    return conversionNotBuilt("setValueFromConstant");
}

// Gives the same refusal for every index, 0 included, without looking at the number of values.
int FieldImpl::checkIndex(std::uint32_t) const { return conversionNotBuilt("checkIndex"); }
// The text argument is unused: the message names this method and not the types involved.
int FieldImpl::typeMismatch(const char*) const { return conversionNotBuilt("typeMismatch"); }

}  // namespace qvlink
