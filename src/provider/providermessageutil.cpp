/*
 * Sets a named child of a message's root through one shared template, to which each public setter
 * passes its own assignment. Failure is logged and not returned, so callers carry on with no sign
 * of it.
 */
#include "src/provider/providermessageutil.h"

#include "src/elements/fieldimpl.h"
#include "src/elements/messageimpl.h"

namespace qvlink {

namespace {

// Sets the sub-element `name` of `message`'s root through `set(element)`,
// logging under `logger` when that fails.
template <class SET>
void setNamedElement(const foundation::ComponentCategoryHolder& logger, MessageImpl& message,
                     const char* name, const SET& set)
{
    QV_LOG_SET_HOLDER(logger);
    FieldImpl* root = message.fieldImpl().get();
    FieldImpl* element = nullptr;
    // The order matters: the root is tested before use, and set runs only after a successful
    // lookup has filled in element.
    if (!root || root->getElement(&element, Name(name)) != 0 || set(element) != 0) {
        QV_LOG_ERROR << message.messageType().string() << " schema does not contain '" << name
                     << "' field";
    }
}

}  // namespace

void ProviderMessageUtil::setStringElement(const foundation::ComponentCategoryHolder& logger,
                                           MessageImpl& message, const char* name,
                                           const std::string& value)
{
    // Passing c_str() ends the text at its first NUL byte. Capturing by reference is enough
    // because the lambda is called before setNamedElement returns.
    setNamedElement(logger, message, name,
                    [&](FieldImpl* element) { return element->setValueString(value.c_str(), 0); });
}

void ProviderMessageUtil::setBoolElement(const foundation::ComponentCategoryHolder& logger,
                                         MessageImpl& message, const char* name, bool value)
{
    setNamedElement(logger, message, name,
                    [&](FieldImpl* element) { return element->setValueBool(value, 0); });
}

}  // namespace qvlink
