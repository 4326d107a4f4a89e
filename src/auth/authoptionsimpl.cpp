/*
 * Builds and prints a record of how a caller authenticates: as a user, an application, both
 * together, or with a token. The parts are filled first, and a setter that accepts its input marks
 * its part valid; the AuthOptionsImpl setters then refuse parts not so marked, copy the others in
 * and record the mode. Setters return 0 on success and otherwise the result of
 * ErrorUtil::setError, with the object left as it was. Printing follows the recorded type or mode,
 * so values kept from an earlier choice do not appear.
 */
#include "src/auth/authoptionsimpl.h"

#include <string>
#include <utility>

#include "foundation/system/printer.h"
#include "src/auth/tokenutil.h"
#include "src/common/errorutil.h"

namespace qvlink {

namespace authOptionsImplDetail {
namespace {

// An unlisted value gives an empty string rather than a null pointer, so the result can be printed
// without a check.
const char* userTypeName(int userType)
{
    switch (userType) {
      case UserImpl::LOGON_NAME:
        return "LOGON_NAME";
      case UserImpl::ACTIVE_DIRECTORY:
        return "ACTIVE_DIRECTORY";
      case UserImpl::MANUAL:
        return "MANUAL";
      default:
        return "";
    }
}

const char* authTypeName(int authType)
{
    switch (authType) {
      case AuthOptionsImpl::NONE:
        return "NONE";
      case AuthOptionsImpl::USER:
        return "USER";
      case AuthOptionsImpl::APP:
        return "APP";
      case AuthOptionsImpl::USERAPP:
        return "USERAPP";
      case AuthOptionsImpl::TOKEN:
        return "TOKEN";
      default:
        return "";
    }
}

// A nested part on its attribute's line: its single-line form, or NULL
// when absent, then a newline unless the whole print is on one line.
template <class Part>
void printPart(const foundation::Printer& printer, const char* name,
               const std::optional<Part>& part)
{
    printer.indentAttribute();
    std::ostream& stream = printer.stream();
    stream << name << " = ";
    if (part) {
        part->print(stream, printer.nestedLevel(), -1);
    }
    else {
        stream << "NULL";
    }
    if (printer.spacesPerLevel() >= 0) {
        stream << '\n';
    }
}

}  // namespace
}  // namespace authOptionsImplDetail

// Needs no input, so it cannot fail. A property name, user id or address from an earlier call
// stays stored, but print skips it because the type is now LOGON_NAME.
int UserImpl::setLogonName()
{
    d_userType = LOGON_NAME;
    d_valid = true;
    return 0;
}

int UserImpl::setActiveDirectoryProperty(std::string_view propertyName)
{
    if (propertyName.empty()) {
        return ErrorUtil::setError(
            QVLINK_ERROR_ILLEGAL_ARG,
            "DirSvcPropertyName is required for DIRECTORY_SERVICE authentication");
    }
    // The copy is made before any member changes: if the allocation throws, the type and the
    // property name still belong together. The move below then takes over the finished string.
    std::string name(propertyName);
    d_userType = ACTIVE_DIRECTORY;
    d_propertyName = std::move(name);
    d_valid = true;
    return 0;
}

int UserImpl::setManualOptions(std::string_view userId, std::string_view ipAddress)
{
    if (userId.empty() || ipAddress.empty()) {
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG,
                                   "MANUAL authentication requires providing user and ip "
                                   "address when generating the token");
    }
    // This one copy is checked, quoted in the error message and finally moved into the member, so
    // the stored address is exactly the one that passed the check.
    std::string address(ipAddress);
    if (!TokenUtil::isValidIpAddress(address)) {
        const std::string text = "Invalid IP address: " + address;
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG, text.c_str());
    }
    // The last step that may allocate comes before the first assignment, so type, id and address
    // change together or not at all.
    std::string id(userId);
    d_userType = MANUAL;
    d_userId = std::move(id);
    d_ipAddress = std::move(address);
    d_valid = true;
    return 0;
}

std::ostream& UserImpl::print(std::ostream& stream, int level, int spacesPerLevel) const
{
    const foundation::Printer printer(&stream, level, spacesPerLevel);
    printer.start();
    printer.printAttribute("userType", authOptionsImplDetail::userTypeName(d_userType));
    if (d_userType == ACTIVE_DIRECTORY) {
        printer.printAttribute("propertyName", d_propertyName);
    }
    else if (d_userType == MANUAL) {
        printer.printAttribute("userId", d_userId);
        printer.printAttribute("ipAddress", d_ipAddress);
    }
    printer.end();
    return stream;
}

int ApplicationImpl::setName(std::string_view name)
{
    if (name.empty()) {
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG,
                                   "ApplicationName is required for APPLICATION authentication");
    }
    // The flag is set only after the name is stored. An empty name returns earlier, so a name
    // accepted before remains in place and still valid.
    d_name.assign(name);
    d_valid = true;
    return 0;
}

std::ostream& ApplicationImpl::print(std::ostream& stream, int level, int spacesPerLevel) const
{
    const foundation::Printer printer(&stream, level, spacesPerLevel);
    printer.start();
    printer.printAttribute("name", d_name);
    printer.end();
    return stream;
}

int TokenImpl::setValue(std::string_view token)
{
    if (token.empty()) {
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG,
                                   "Token value is required for TOKEN authentication");
    }
    d_value.assign(token);
    d_valid = true;
    return 0;
}

std::ostream& TokenImpl::print(std::ostream& stream, int level, int spacesPerLevel) const
{
    const foundation::Printer printer(&stream, level, spacesPerLevel);
    printer.start();
    // A fixed mask replaces the token, so printed output reveals neither its text nor its length.
    // It appears even when no value has been set.
    printer.printAttribute("value", "****");
    printer.end();
    return stream;
}

int AuthOptionsImpl::setUserMode(const UserImpl& user)
{
    if (!user.valid()) {
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG, "Invalid UserImpl object");
    }
    // A MANUAL user is valid in itself but is accepted only together with an application, through
    // setUserAndAppMode.
    if (user.userType() == UserImpl::MANUAL) {
        return ErrorUtil::setError(
            QVLINK_ERROR_ILLEGAL_ARG,
            "MANUAL user authentication can only be used with USER_AND_APPLICATION mode");
    }
    // The part is copied before the mode changes, so a copy that throws leaves the old mode in
    // force. An application or token set earlier is kept but no longer printed.
    d_user = user;
    d_authType = USER;
    return 0;
}

int AuthOptionsImpl::setAppMode(const ApplicationImpl& application)
{
    if (!application.valid()) {
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG, "Invalid ApplicationImpl object");
    }
    d_app = application;
    d_authType = APP;
    return 0;
}

int AuthOptionsImpl::setUserAndAppMode(const UserImpl& user, const ApplicationImpl& application)
{
    // The user is checked first, so when both parts are invalid the error names UserImpl.
    if (!user.valid()) {
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG, "Invalid UserImpl object");
    }
    if (!application.valid()) {
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG, "Invalid ApplicationImpl object");
    }
    // Copy both before changing anything, so that a failed copy leaves the
    // record as it was.
    std::optional<UserImpl> newUser(user);
    std::optional<ApplicationImpl> newApp(application);
    // The swaps hand the previous parts to the locals, which destroy them on return.
    d_user.swap(newUser);
    d_app.swap(newApp);
    d_authType = USERAPP;
    return 0;
}

int AuthOptionsImpl::setToken(const TokenImpl& token)
{
    if (!token.valid()) {
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG, "Invalid TokenImpl object");
    }
    d_token = token;
    d_authType = TOKEN;
    return 0;
}

std::ostream& AuthOptionsImpl::print(std::ostream& stream, int level, int spacesPerLevel) const
{
    const foundation::Printer printer(&stream, level, spacesPerLevel);
    printer.start();
    printer.printAttribute("authType", authOptionsImplDetail::authTypeName(d_authType));
    // The mode picks the parts to show: after setUserMode and then setAppMode, d_user still holds
    // a value, but only "app" is printed. For NONE, the authType line stands alone.
    switch (d_authType) {
      case USER:
        authOptionsImplDetail::printPart(printer, "user", d_user);
        break;
      case APP:
        authOptionsImplDetail::printPart(printer, "app", d_app);
        break;
      case USERAPP:
        authOptionsImplDetail::printPart(printer, "user", d_user);
        authOptionsImplDetail::printPart(printer, "app", d_app);
        break;
      case TOKEN:
        authOptionsImplDetail::printPart(printer, "token", d_token);
        break;
      default:
        break;
    }
    printer.end();
    return stream;
}

}  // namespace qvlink
