#ifndef SRC_AUTH_AUTHOPTIONSIMPL_H
#define SRC_AUTH_AUTHOPTIONSIMPL_H

// Authorization options: which identity a session or a request authorizes
// (a user, an application, both, or a token obtained earlier), built from
// three small part records, each validated when it is set.
//
// Every validating setter returns 0, or QVLINK_ERROR_ILLEGAL_ARG after
// storing its text in the calling thread's last-error record; a setter that
// fails changes nothing, one that succeeds sets only its own parts. All four
// records are values: copies are independent.
//
// The print form never shows a token's text: it prints as "****".

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace qvlink {

// The user part: by logon name, by a directory-service property, or given
// manually as a user id and an IPv4 address.
class UserImpl {
  public:
    enum UserType { LOGON_NAME = 5, ACTIVE_DIRECTORY = 6, MANUAL = 7 };

    // Not valid; no user type.
    UserImpl() = default;

    // Type LOGON_NAME; never fails.
    int setLogonName();

    // Type ACTIVE_DIRECTORY with `propertyName`; an empty name fails with
    // "DirSvcPropertyName is required for DIRECTORY_SERVICE authentication".
    int setActiveDirectoryProperty(std::string_view propertyName);

    // Type MANUAL with `userId` and `ipAddress`. Fails with "MANUAL
    // authentication requires providing user and ip address when generating
    // the token" when either is empty, and with "Invalid IP address: " and
    // the address when the socket layer's IPv4 parser refuses it or it is
    // 0.0.0.0 or 127.0.0.1.
    int setManualOptions(std::string_view userId, std::string_view ipAddress);

    // 0 until a setter succeeded.
    int userType() const { return d_userType; }
    const std::string& propertyName() const { return d_propertyName; }
    const std::string& userId() const { return d_userId; }
    const std::string& ipAddress() const { return d_ipAddress; }
    bool valid() const { return d_valid; }

    // `userType` by name ("" for another value), then `propertyName` for
    // ACTIVE_DIRECTORY, or `userId` and `ipAddress` for MANUAL.
    std::ostream& print(std::ostream& stream, int level = 0, int spacesPerLevel = 4) const;

  private:
    int d_userType = 0;
    std::string d_propertyName;
    std::string d_userId;
    std::string d_ipAddress;
    bool d_valid = false;
};

// The application part: its name.
class ApplicationImpl {
  public:
    ApplicationImpl() = default;

    // An empty name fails with "ApplicationName is required for APPLICATION
    // authentication".
    int setName(std::string_view name);

    const std::string& name() const { return d_name; }
    bool valid() const { return d_valid; }

    // The attribute `name`.
    std::ostream& print(std::ostream& stream, int level = 0, int spacesPerLevel = 4) const;

  private:
    std::string d_name;
    bool d_valid = false;
};

// A token obtained earlier.
class TokenImpl {
  public:
    TokenImpl() = default;

    // An empty token fails with "Token value is required for TOKEN
    // authentication".
    int setValue(std::string_view token);

    const std::string& value() const { return d_value; }
    bool valid() const { return d_valid; }

    // The attribute `value`, always as "****": a token is a secret.
    std::ostream& print(std::ostream& stream, int level = 0, int spacesPerLevel = 4) const;

  private:
    std::string d_value;
    bool d_valid = false;
};

class AuthOptionsImpl {
  public:
    enum AuthType { NONE = 0, USER = 1, APP = 2, USERAPP = 3, TOKEN = 4 };

    // NONE, no parts.
    AuthOptionsImpl() = default;

    // USER with a copy of `user`. Fails with "Invalid UserImpl object" when
    // the user is not valid, and with "MANUAL user authentication can only
    // be used with USER_AND_APPLICATION mode" for a MANUAL user.
    int setUserMode(const UserImpl& user);

    // APP with a copy of `application`; "Invalid ApplicationImpl object"
    // when it is not valid.
    int setAppMode(const ApplicationImpl& application);

    // USERAPP with copies of both; the user is checked first ("Invalid
    // UserImpl object"), then the application ("Invalid ApplicationImpl
    // object"). A MANUAL user is allowed here.
    int setUserAndAppMode(const UserImpl& user, const ApplicationImpl& application);

    // TOKEN with a copy of `token`; "Invalid TokenImpl object" when it is
    // not valid.
    int setToken(const TokenImpl& token);

    int authType() const { return d_authType; }
    const std::optional<UserImpl>& user() const { return d_user; }
    const std::optional<ApplicationImpl>& app() const { return d_app; }
    const std::optional<TokenImpl>& token() const { return d_token; }

    // `authType` by name ("" for another value), then the parts of the mode
    // (USER: `user`; APP: `app`; USERAPP: `user`, `app`; TOKEN: `token`),
    // each on one line in the single-line form, or NULL when absent.
    std::ostream& print(std::ostream& stream, int level = 0, int spacesPerLevel = 4) const;

  private:
    int d_authType = NONE;
    std::optional<UserImpl> d_user;
    std::optional<ApplicationImpl> d_app;
    std::optional<TokenImpl> d_token;
};

}  // namespace qvlink

#endif
