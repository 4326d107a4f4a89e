/*
 * Exercises the records that describe how a session authenticates: a user, an application and a
 * token, and the options record that combines them under one mode. The tests build parts with
 * small helper functions, pass them to the mode setters, and then read the result back through
 * accessors and through print. A refused call is judged by three things together: its return code,
 * the last-error record it leaves, and the unchanged state of the record it was called on. That
 * error record outlives a call, so tests that compare its text clear it after their setup and just
 * before the call under test.
 */
#include "src/auth/authoptionsimpl.h"

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/errorutil.h"
#include "testing/inetatonjudge.h"

namespace qvlink::authOptionsImplTest {
namespace {

// Works for each of the record types because they share the same print signature. Brackets are
// indented by the absolute level times the width and attributes by one level more: level 1 with
// width 2 gives 2 and 4 spaces, level -1 with width 4 gives 4 and 8. A negative width selects the
// single-line form, which ends without a newline.
template <class Record>
std::string printed(const Record& record, int level = 0, int spacesPerLevel = 4)
{
    std::ostringstream stream;
    record.print(stream, level, spacesPerLevel);
    return stream.str();
}

std::string lastErrorText()
{
    const ErrorUtil_ErrorInfo* info = ErrorUtil::errorInfo();
    // A missing record and a record with empty text both come back as "", so a caller can test for
    // "no error" without knowing which of the two it got.
    return info ? std::string(info->text) : std::string();
}

// Clears the thread's record so that a test sees only what its own call
// stored.
void resetLastError()
{
    ErrorUtil::setError(0, "");
}

UserImpl logonUser()
{
    UserImpl user;
    user.setLogonName();
    return user;
}

UserImpl manualUser()
{
    UserImpl user;
    // EXPECT rather than ASSERT, here and in the helpers below: a fatal gtest assertion returns
    // without a value and so does not compile in a function that returns a record. If the setter
    // fails, the test is marked failed but goes on with the record.
    EXPECT_EQ(0, user.setManualOptions("jdoe", "10.1.2.3"));
    return user;
}

ApplicationImpl application(const char* name)
{
    ApplicationImpl app;
    EXPECT_EQ(0, app.setName(name));
    return app;
}

TokenImpl token(const char* value)
{
    TokenImpl result;
    EXPECT_EQ(0, result.setValue(value));
    return result;
}

TEST(AuthOptionsImplTest, PartSettersRefuseWithTheirTextsAndChangeNothing)
{
    // Each record starts valid with a known value; a refused setter must
    // leave that value and its validity in place.
    struct Case {
        const char* label;
        // Takes all three parts so that one table can hold setters of different classes; each
        // entry uses one part and ignores the others.
        std::function<int(UserImpl&, ApplicationImpl&, TokenImpl&)> call;
        const char* text;
    };
    const Case cases[] = {
        {"directory property empty",
         [](UserImpl& u, ApplicationImpl&, TokenImpl&) {
             return u.setActiveDirectoryProperty("");
         },
         "DirSvcPropertyName is required for DIRECTORY_SERVICE authentication"},
        {"manual user id empty",
         [](UserImpl& u, ApplicationImpl&, TokenImpl&) {
             return u.setManualOptions("", "10.1.2.3");
         },
         "MANUAL authentication requires providing user and ip address when generating the "
         "token"},
        {"manual address empty",
         [](UserImpl& u, ApplicationImpl&, TokenImpl&) { return u.setManualOptions("jdoe", ""); },
         "MANUAL authentication requires providing user and ip address when generating the "
         "token"},
        {"manual address bad",
         [](UserImpl& u, ApplicationImpl&, TokenImpl&) {
             return u.setManualOptions("jdoe", "1.2.3.400");
         },
         "Invalid IP address: 1.2.3.400"},
        {"application name empty",
         [](UserImpl&, ApplicationImpl& a, TokenImpl&) { return a.setName(""); },
         "ApplicationName is required for APPLICATION authentication"},
        {"token empty",
         [](UserImpl&, ApplicationImpl&, TokenImpl& t) { return t.setValue(""); },
         "Token value is required for TOKEN authentication"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        UserImpl user;
        // Built anew in each round, so a setter that wrongly changed a part would fail its own
        // case and not disturb the next.
        ASSERT_EQ(0, user.setActiveDirectoryProperty("mail"));
        ApplicationImpl app = application("blp:app");
        TokenImpl tok = token("tok-1");
        resetLastError();

        EXPECT_EQ(QVLINK_ERROR_ILLEGAL_ARG, c.call(user, app, tok));
        EXPECT_EQ(c.text, lastErrorText());
        EXPECT_EQ(QVLINK_ERROR_ILLEGAL_ARG, ErrorUtil::errorInfo()->code);

        EXPECT_TRUE(user.valid());
        EXPECT_EQ(UserImpl::ACTIVE_DIRECTORY, user.userType());
        EXPECT_EQ("mail", user.propertyName());
        // Matters most for the two cases with a good user id and an empty or bad address: it shows
        // that the id is not stored before the address has been accepted.
        EXPECT_TRUE(user.userId().empty());
        EXPECT_TRUE(app.valid());
        EXPECT_EQ("blp:app", app.name());
        EXPECT_TRUE(tok.valid());
        EXPECT_EQ("tok-1", tok.value());
    }

    // New records are not valid, and a refusal keeps them so.
    UserImpl fresh;
    // This address parses but is the unspecified one, so the refusal comes from the extra rule and
    // not from the parser.
    EXPECT_NE(0, fresh.setManualOptions("jdoe", "0.0.0.0"));
    EXPECT_FALSE(fresh.valid());
    EXPECT_FALSE(ApplicationImpl().valid());
    EXPECT_FALSE(TokenImpl().valid());
}

TEST(AuthOptionsImplTest, ManualAddressesAreThoseTheParserTakesButUnspecifiedAndLoopback)
{
    // Explicit cases first: the refused ones name the address in the text.
    struct Case {
        const char* address;
        bool accepted;
    };
    // The broadcast address is accepted: beyond parsing, just the unspecified and the loopback
    // address are ruled out.
    const Case cases[] = {{"127.0.0.1", false}, {"0.0.0.0", false},          {"1.2.3.400", false},
                          {"10.1.2.3", true},   {"255.255.255.255", true}, {"abc", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        UserImpl user;
        resetLastError();
        const int rc = user.setManualOptions("jdoe", c.address);
        if (c.accepted) {
            EXPECT_EQ(0, rc);
            EXPECT_TRUE(user.valid());
            EXPECT_EQ(UserImpl::MANUAL, user.userType());
            EXPECT_EQ("jdoe", user.userId());
            // The address is kept as the text that was given.
            EXPECT_EQ(c.address, user.ipAddress());
            EXPECT_EQ("", lastErrorText());
        }
        else {
            EXPECT_EQ(QVLINK_ERROR_ILLEGAL_ARG, rc);
            EXPECT_EQ(std::string("Invalid IP address: ") + c.address, lastErrorText());
            EXPECT_FALSE(user.valid());
        }
    }

    // Other spellings, judged by the system's own conversion as Python
    // exposes it: accepted when it parses and is not 0.0.0.0 or 127.0.0.1.
    const std::vector<std::string> texts = {"127.1",   "0x7f.0.0.1", "0177.0.0.1", "0",
                                            "1.2.3",   "10.0x10203", "127.0.0.2",  "1.2.3.4.5",
                                            "1..2.3", "08.1.1.1",   "0.0.0.1",    "a.b.c.d"};
    std::vector<std::string> verdicts;
    // Fatal on failure, because the loop below reads a verdict for each text.
    ASSERT_TRUE(testing_support::inetAtonVerdicts(texts, &verdicts));
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string& text = texts[i];
        const bool accepted =
            verdicts[i] != "ERR" && verdicts[i] != "0.0.0.0" && verdicts[i] != "127.0.0.1";
        SCOPED_TRACE(text);
        UserImpl user;
        EXPECT_EQ(accepted ? 0 : QVLINK_ERROR_ILLEGAL_ARG,
                  user.setManualOptions("jdoe", text));
    }

    // The parser reads up to a zero byte; the stored text must be the one
    // that was checked.
    UserImpl user;
    // The explicit length of 13 (8 characters, the zero byte, 4 more) is needed: without it the
    // string would end at the zero byte and be a plain, acceptable address.
    EXPECT_EQ(QVLINK_ERROR_ILLEGAL_ARG,
              user.setManualOptions("jdoe", std::string("10.1.2.3\0junk", 13)));
    EXPECT_FALSE(user.valid());
}

TEST(AuthOptionsImplTest, ModeSettersRefuseInOrderAndChangeNothing)
{
    // Default-constructed parts are invalid. The lambdas below hold these by reference, so they
    // have to live as long as the table.
    const UserImpl invalidUser;
    const ApplicationImpl invalidApp;
    const TokenImpl invalidToken;
    struct Case {
        const char* label;
        std::function<int(AuthOptionsImpl&)> call;
        const char* text;
    };
    // The case with both parts invalid expects the user's text, which fixes the order of the
    // checks: user first, then application.
    const Case cases[] = {
        {"user mode, invalid user",
         [&](AuthOptionsImpl& o) { return o.setUserMode(invalidUser); }, "Invalid UserImpl object"},
        {"user mode, manual user", [&](AuthOptionsImpl& o) { return o.setUserMode(manualUser()); },
         "MANUAL user authentication can only be used with USER_AND_APPLICATION mode"},
        {"app mode, invalid app", [&](AuthOptionsImpl& o) { return o.setAppMode(invalidApp); },
         "Invalid ApplicationImpl object"},
        {"user and app, both invalid",
         [&](AuthOptionsImpl& o) { return o.setUserAndAppMode(invalidUser, invalidApp); },
         "Invalid UserImpl object"},
        {"user and app, invalid app",
         [&](AuthOptionsImpl& o) { return o.setUserAndAppMode(logonUser(), invalidApp); },
         "Invalid ApplicationImpl object"},
        {"token, invalid token", [&](AuthOptionsImpl& o) { return o.setToken(invalidToken); },
         "Invalid TokenImpl object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        AuthOptionsImpl options;
        // An application and then a token are set, so the record holds a part outside its current
        // mode as well as one inside it, and a refused call could damage either.
        ASSERT_EQ(0, options.setAppMode(application("first")));
        ASSERT_EQ(0, options.setToken(token("tok")));
        const std::string before = printed(options);
        resetLastError();

        EXPECT_EQ(QVLINK_ERROR_ILLEGAL_ARG, c.call(options));
        EXPECT_EQ(c.text, lastErrorText());
        EXPECT_EQ(AuthOptionsImpl::TOKEN, options.authType());
        // Catches a half-done change: the case with a valid user and an invalid application must
        // not leave the user behind.
        EXPECT_FALSE(options.user().has_value());
        ASSERT_TRUE(options.app().has_value());
        // Read directly because the printed text could not show a change here: in TOKEN mode the
        // application is not printed, and the token's value is masked.
        EXPECT_EQ("first", options.app()->name());
        EXPECT_EQ("tok", options.token()->value());
        EXPECT_EQ(before, printed(options));
    }
}

TEST(AuthOptionsImplTest, ModeSettersSetOnlyTheirPartsAndKeepCopies)
{
    AuthOptionsImpl options;
    EXPECT_EQ(AuthOptionsImpl::NONE, options.authType());

    ApplicationImpl app = application("first");
    ASSERT_EQ(0, options.setAppMode(app));
    // Changes the source after it was handed over; the options must still hold "first" below.
    app.setName("changed later");
    ASSERT_EQ(0, options.setUserMode(logonUser()));
    EXPECT_EQ(AuthOptionsImpl::USER, options.authType());
    ASSERT_TRUE(options.app().has_value());
    EXPECT_EQ("first", options.app()->name());

    // A manual user is fine together with an application.
    const UserImpl manual = manualUser();
    // The same kind of user is refused by setUserMode, so the restriction belongs to the mode and
    // not to the user record.
    ASSERT_EQ(0, options.setUserAndAppMode(manual, application("second")));
    EXPECT_EQ(AuthOptionsImpl::USERAPP, options.authType());
    EXPECT_EQ(UserImpl::MANUAL, options.user()->userType());
    EXPECT_EQ("second", options.app()->name());

    // Copies are independent of their source.
    AuthOptionsImpl copy = options;
    // Set on the source after the copy was made, so a token showing up in the copy would mean
    // shared state.
    ASSERT_EQ(0, options.setToken(token("tok")));
    EXPECT_EQ(AuthOptionsImpl::USERAPP, copy.authType());
    EXPECT_FALSE(copy.token().has_value());
    // Assignment onto a copy that already has a mode and parts, where the line above covered copy
    // construction.
    copy = options;
    EXPECT_EQ(AuthOptionsImpl::TOKEN, copy.authType());
    EXPECT_EQ("tok", copy.token()->value());
}

TEST(AuthOptionsImplTest, PrintsTheModeAndItsPartsOnePartPerLine)
{
    UserImpl directoryUser;
    ASSERT_EQ(0, directoryUser.setActiveDirectoryProperty("mail"));

    AuthOptionsImpl none;
    AuthOptionsImpl logon;
    ASSERT_EQ(0, logon.setUserMode(logonUser()));
    AuthOptionsImpl directory;
    ASSERT_EQ(0, directory.setUserMode(directoryUser));
    AuthOptionsImpl app;
    ASSERT_EQ(0, app.setAppMode(application("blp:app")));
    AuthOptionsImpl userApp;
    ASSERT_EQ(0, userApp.setUserAndAppMode(manualUser(), application("blp:app")));
    AuthOptionsImpl tokenOptions;
    ASSERT_EQ(0, tokenOptions.setToken(token("s3cr3t-t0ken")));
    // Parts from an earlier mode are kept but not printed.
    AuthOptionsImpl appAfterUser = logon;
    ASSERT_EQ(0, appAfterUser.setAppMode(application("blp:app")));

    struct Case {
        const char* label;
        // Points at the locals above, which outlive the table.
        const AuthOptionsImpl* options;
        const char* expected;
    };
    const Case cases[] = {
        {"none", &none, "[\n    authType = \"NONE\"\n]\n"},
        {"logon name", &logon,
         "[\n"
         "    authType = \"USER\"\n"
         "    user = [ userType = \"LOGON_NAME\" ]\n"
         "]\n"},
        {"directory", &directory,
         "[\n"
         "    authType = \"USER\"\n"
         "    user = [ userType = \"ACTIVE_DIRECTORY\" propertyName = \"mail\" ]\n"
         "]\n"},
        {"app", &app,
         "[\n"
         "    authType = \"APP\"\n"
         "    app = [ name = \"blp:app\" ]\n"
         "]\n"},
        {"user and app", &userApp,
         "[\n"
         "    authType = \"USERAPP\"\n"
         "    user = [ userType = \"MANUAL\" userId = \"jdoe\" ipAddress = \"10.1.2.3\" ]\n"
         "    app = [ name = \"blp:app\" ]\n"
         "]\n"},
        {"token", &tokenOptions,
         "[\n"
         "    authType = \"TOKEN\"\n"
         "    token = [ value = \"****\" ]\n"
         "]\n"},
        {"app after user", &appAfterUser,
         "[\n"
         "    authType = \"APP\"\n"
         "    app = [ name = \"blp:app\" ]\n"
         "]\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.expected, printed(*c.options));
    }

    // Nested inside another record's print (negative level): the opening
    // bracket stays on the attribute's line.
    EXPECT_EQ("[\n"
              "        authType = \"USER\"\n"
              "        user = [ userType = \"LOGON_NAME\" ]\n"
              "    ]\n",
              printed(logon, -1, 4));
    // The single-line form, as in a logged options line.
    EXPECT_EQ("[ authType = \"USERAPP\" user = [ userType = \"MANUAL\" userId = \"jdoe\" "
              "ipAddress = \"10.1.2.3\" ] app = [ name = \"blp:app\" ] ]",
              printed(userApp, 0, -1));
    // With a negative width the level makes no difference to the form: still one line, with no
    // indentation and no newline.
    EXPECT_EQ("[ authType = \"TOKEN\" token = [ value = \"****\" ] ]",
              printed(tokenOptions, -1, -1));

    // The token text reaches no form of any print.
    for (const std::string& text :
         {printed(tokenOptions), printed(tokenOptions, 2, 3), printed(tokenOptions, 0, -1),
          printed(token("s3cr3t-t0ken")), printed(token("s3cr3t-t0ken"), 0, -1)}) {
        // Looks for just the beginning of the token, so a partly masked value would be caught too.
        EXPECT_EQ(std::string::npos, text.find("s3cr3t")) << text;
    }
}

TEST(AuthOptionsImplTest, PartsPrintAloneInTheMultiLineForm)
{
    EXPECT_EQ("[\n"
              "    userType = \"MANUAL\"\n"
              "    userId = \"jdoe\"\n"
              "    ipAddress = \"10.1.2.3\"\n"
              "]\n",
              printed(manualUser()));
    // An unset user prints an empty type and none of the attributes that belong to a particular
    // type.
    EXPECT_EQ("[\n    userType = \"\"\n]\n", printed(UserImpl()));
    EXPECT_EQ("  [\n    name = \"blp:app\"\n  ]\n", printed(application("blp:app"), 1, 2));
    // A three-character value gives the same four asterisks as the longer token above, so the mask
    // does not reveal the length.
    EXPECT_EQ("[\n    value = \"****\"\n]\n", printed(token("abc")));
}

}  // namespace
}  // namespace qvlink::authOptionsImplTest
