// What the program exports, as `nm` reads it from the binary (or, in a build
// with shared libraries, from the client library it loads): the function
// table and its size with their byte sizes, the C interface's functions,
// the functions exported under several names at one address (those that
// report nothing) and the operations exported under several names as
// functions of their own (those whose refusals name the function called).

#include <cstddef>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "testing/judge.h"
#include "testing/sanitizers.h"

namespace qvlink::tolvane::exportsTest {
namespace {

struct Symbol {
    std::string address;
    std::string size;
};

std::map<std::string, Symbol> dynamicSymbols()
{
    std::map<std::string, Symbol> symbols;
    const std::string output = testing_support::runCommand(
        std::string("nm -D --defined-only -S '") + QV_TOLVANE_EXPORTS_PATH + "'");
    for (const auto& fields : testing_support::splitLines(output)) {
        if (fields.size() == 4) {  // address, size, type, name
            symbols[fields[3]] = {fields[0], fields[1]};
        }
    }
    return symbols;
}

unsigned long sizeOf(const Symbol& symbol)
{
    return std::stoul(symbol.size, nullptr, 16);
}

// clang's AddressSanitizer counts the guard zone it puts after a global in
// the size of its symbol.
#if defined(__clang__) && defined(QV_ADDRESS_SANITIZER)
#define QV_SYMBOL_SIZES_INCLUDE_GUARD_ZONES
#endif

void expectSymbolSize(const Symbol& symbol, unsigned long expected)
{
#ifdef QV_SYMBOL_SIZES_INCLUDE_GUARD_ZONES
    EXPECT_GE(sizeOf(symbol), expected);
#else
    EXPECT_EQ(sizeOf(symbol), expected);
#endif
}

TEST(ProgramExports, FunctionTableAndCInterface)
{
    const std::map<std::string, Symbol> symbols = dynamicSymbols();
    ASSERT_TRUE(symbols.count("g_qvlinkFunctionEntries"));
    ASSERT_TRUE(symbols.count("g_qvlinkFunctionTableSize"));
    const bool wide = sizeof(void*) == 8;
    expectSymbolSize(symbols.at("g_qvlinkFunctionEntries"), wide ? 0x4a0u : 0x250u);
    expectSymbolSize(symbols.at("g_qvlinkFunctionTableSize"), sizeof(void*));

    for (const char* name : {"qvlink_getLastErrorDescription", "qvlink_Name_create",
                             "qvlink_Name_findName", "qvlink_HighPrecisionDatetime_print",
                             "qvlink_Logging_registerCallback", "qvlink_getVersionInfo",
                             "qvlink_QlxUtil_getOptionsForLeasedLines"}) {
        EXPECT_TRUE(symbols.count(name)) << name;
    }

    const std::vector<std::vector<const char*>> groups = {
        {"qvlink_EventQueue_destroy", "qvlink_Event_release", "qvlink_MessageFormatter_destroy",
         "qvlink_Message_release", "qvlink_RequestTemplate_release"},
        {"qvlink_AuthApplication_destroy", "qvlink_AuthToken_destroy"},
        {"qvlink_Identity_release", "qvlink_MessageIterator_destroy",
         "qvlink_SubscriptionItr_destroy", "qvlink_UserHandle_release"},
    };
    for (const auto& group : groups) {
        ASSERT_TRUE(symbols.count(group[0])) << group[0];
        for (const char* name : group) {
            ASSERT_TRUE(symbols.count(name)) << name;
            EXPECT_EQ(symbols.at(name).address, symbols.at(group[0]).address) << name;
        }
    }
    const std::vector<std::vector<const char*>> ownFunctions = {
        {"qvlink_Event_addRef", "qvlink_Message_addRef", "qvlink_RequestTemplate_addRef"},
        {"qvlink_Name_duplicate", "qvlink_Session_getAbstractSession"},
        {"qvlink_Identity_addRef", "qvlink_UserHandle_addRef"},
        {"qvlink_Identity_hasEntitlements", "qvlink_UserHandle_hasEntitlements"},
        {"qvlink_AbstractSession_createIdentity", "qvlink_Session_createIdentity",
         "qvlink_Session_createUserHandle"},
        {"qvlink_AbstractSession_generateToken", "qvlink_Session_generateToken"},
        {"qvlink_AbstractSession_getService", "qvlink_Session_getService"},
        {"qvlink_AbstractSession_openService", "qvlink_Session_openService"},
        {"qvlink_AbstractSession_openServiceAsync", "qvlink_Session_openServiceAsync"},
        {"qvlink_AbstractSession_sendAuthorizationRequest",
         "qvlink_Session_sendAuthorizationRequest"},
        {"qvlink_SchemaTypeDefinition_isComplexType", "qvlink_SchemaTypeDefinition_isComplex"},
        {"qvlink_SchemaTypeDefinition_isSimpleType", "qvlink_SchemaTypeDefinition_isSimple"},
        {"qvlink_SchemaTypeDefinition_isEnumerationType",
         "qvlink_SchemaTypeDefinition_isEnumeration"},
    };
    for (const auto& group : ownFunctions) {
        ASSERT_TRUE(symbols.count(group[0])) << group[0];
        for (std::size_t i = 1; i < group.size(); ++i) {
            ASSERT_TRUE(symbols.count(group[i])) << group[i];
            EXPECT_NE(symbols.at(group[i]).address, symbols.at(group[0]).address) << group[i];
        }
    }

    // The library's own C++ symbols stay hidden (the linker still exports
    // instantiations that the C++ run time also defines).
    if (!QV_TOLVANE_HIDES_CPP_NAMES) {
        return;
    }
    for (const auto& [name, symbol] : symbols) {
        const bool ours = name.find("qvlink") != std::string::npos ||
                          name.find("foundation") != std::string::npos;
        const bool cInterface = name.rfind("qvlink_", 0) == 0 || name.rfind("g_qvlink", 0) == 0;
        EXPECT_TRUE(!ours || cInterface) << name;
    }
}

}  // namespace
}  // namespace qvlink::tolvane::exportsTest
