// Log statements: the statement and component holders, the enabled test,
// the log stream, and the output without a logger manager. Everything that
// creates the logger manager singleton runs in a child process.

#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "foundation/logging/log.h"
#include "foundation/logging/loggermanager.h"
#include "foundation/platform/threads.h"
#include "testing/childprocess.h"
#include "testing/logcapture.h"

namespace qvlink::foundation {
namespace {

using testing_support::CapturedOutput;
using testing_support::LogRecordingObserver;
using testing_support::runInChild;

// The holder of this file's functions that name no category of their own.
QV_LOG_SET_CATEGORY("qvlink.logtest.file");

// The statement in this function finds no holder of its own in scope, so it uses the one declared
// above at namespace scope. Repeated calls therefore share one holder, which a test can watch
// being bound, unbound and bound again.
void logAtFileScope(const std::string& text)
{
    QV_LOG_ERROR << text;
}

// True when `line` is "<time> <pid> <thread> <SEVERITY> <file> <line>
// UNINITIALIZED_LOGGER_MANAGER <message>\n" with the time in the form
// DDMONYYYY_hh:mm:ss.ffffff.
bool isFallbackLine(const std::string& text, const char* severity, int line,
                    const std::string& message)
{
    // In the shape a 9 stands for one digit and an A for one capital letter; every other character
    // stands for itself. The closing blank is part of the prefix, so what follows it starts at the
    // process id.
    static const char k_SHAPE[] = "99AAA9999_99:99:99.999999 ";
    // The array size counts the terminating null, hence the minus one: the prefix is 26 characters
    // long.
    const std::size_t timeLength = sizeof k_SHAPE - 1;
    // Without this check the loop would read past the end of a short text, and the substr at the
    // end would throw.
    if (text.size() < timeLength) {
        return false;
    }
    for (std::size_t i = 0; i < timeLength; ++i) {
        const char c = text[i];
        const char shape = k_SHAPE[i];
        const bool ok = shape == '9'   ? (c >= '0' && c <= '9')
                        : shape == 'A' ? (c >= 'A' && c <= 'Z')
                                       : c == shape;
        if (!ok) {
            return false;
        }
    }
    static const std::string k_MONTHS = "JANFEBMARAPRMAYJUNJULAUGSEPOCTNOVDEC";
    if (k_MONTHS.find(text.substr(2, 3)) % 3 != 0) {
        return false;
    }
    // The expected file is this file's own `__FILE__`, so the helper only fits statements written
    // in this file.
    const std::string rest = std::to_string(::getpid()) + " " +
                             std::to_string(platform::currentThreadId()) + " " + severity + " " +
                             __FILE__ + " " + std::to_string(line) +
                             " UNINITIALIZED_LOGGER_MANAGER " + message + "\n";
    // The whole remainder is compared, not searched, so a second line, a missing newline or a cut
    // message makes the result false.
    return text.substr(timeLength) == rest;
}

TEST(LogWithoutManager, WarnAndMoreSevereGoToStandardErrorTheRestNowhere)
{
    // A logger manager in this process would bind the holders and take the records away from the
    // fallback, so its absence is a precondition of the test.
    ASSERT_FALSE(LoggerManager::isInitialized());
    QV_LOG_SET_CATEGORY("qvlink.logtest.none");
    const struct {
        int d_severity;
        const char* d_name;
        bool d_written;
    } k_CASES[] = {
        {Severity::e_FATAL, "FATAL", true}, {Severity::e_ERROR, "ERROR", true},
        {Severity::e_WARN, "WARN", true},   {Severity::e_INFO, "INFO", false},
        {Severity::e_DEBUG, "DEBUG", false}, {Severity::e_TRACE, "TRACE", false},
    };
    for (const auto& c : k_CASES) {
        CapturedOutput error(2);
        // The expected line number is taken relative to this line, so the log statement has to
        // stay directly below it.
        const int line = __LINE__ + 1;
        // One statement, and so one holder, serves all six severities. A holder that got bound or
        // changed by an earlier round would show up in the checks at the end of a later one.
        QV_LOG_STREAM(c.d_severity) << "message " << 5;
        const std::string text = error.text();
        if (c.d_written) {
            EXPECT_TRUE(isFallbackLine(text, c.d_name, line, "message 5")) << text;
        }
        else {
            EXPECT_EQ("", text) << c.d_name;
        }
        // Without a manager a statement must leave its holder as it was. The threshold 256 lies
        // above all the severities used here, so the holder itself stops nothing and the decision
        // falls to the enabled test behind it.
        EXPECT_EQ(256, qvLogHolder_.threshold());
        EXPECT_EQ(nullptr, qvLogHolder_.category());
    }
}

TEST(LogWithoutManager, ALongMessageIsWrittenWhole)
{
    QV_LOG_SET_CATEGORY("qvlink.logtest.long");
    const std::string message(300, 'l');
    CapturedOutput error(2);
    QV_LOG_ERROR << message;
    const std::string text = error.text();
    // The search string includes the field before the message and the newline after it, so a
    // message of 300 characters that was truncated or split over lines would not be found.
    EXPECT_NE(std::string::npos, text.find(" UNINITIALIZED_LOGGER_MANAGER " + message + "\n"));
}

TEST(LogWithoutManager, TheEnabledTest)
{
    CategoryHolder unbound;
    // A lower number is a more severe level, and the limit without a manager is inclusive: 96 is
    // still enabled while 97, the first value in the next loop, is not.
    for (int severity : {0, 32, 64, 96}) {
        EXPECT_TRUE(Log::isEnabledFor(&unbound, severity)) << severity;
    }
    for (int severity : {97, 128, 160, 192, 224}) {
        EXPECT_FALSE(Log::isEnabledFor(&unbound, severity)) << severity;
    }
    // Not unbound but without a category (or a manager): the same rule.
    CategoryHolder noCategory;
    // With 255 the holder no longer carries the 256 of an unbound one, and its own threshold would
    // admit 128. That 128 is still refused shows that the missing category decides, not the
    // threshold.
    noCategory.setThreshold(255);
    EXPECT_TRUE(Log::isEnabledFor(&noCategory, 96));
    EXPECT_FALSE(Log::isEnabledFor(&noCategory, 128));
    // Without a manager there is nowhere to keep a category, so the lookup yields null and the
    // call that follows leaves the holder without one.
    EXPECT_EQ(nullptr, Log::lookupCategory("qvlink.logtest.lookup"));
    Log::setCategory(&noCategory, "qvlink.logtest.lookup");  // no manager: nothing
    EXPECT_EQ(nullptr, noCategory.category());
}

TEST(LogStatement, IsOneExpressionAndEvaluatesNothingWhenDisabled)
{
    QV_LOG_SET_CATEGORY("qvlink.logtest.expression");
    int evaluated = 0;
    // The counter shows whether an operand was evaluated, and its return value also becomes
    // visible text in the message.
    auto sideEffect = [&evaluated] { return ++evaluated; };
    CapturedOutput error(2);
    // The branches have no braces on purpose: the code compiles with this meaning only if the
    // macro expands to one statement that contains no open `if` which could claim the `else`.
    if (evaluated == 0)
        QV_LOG_DEBUG << sideEffect();
    else
        QV_LOG_ERROR << "not reached";
    QV_LOG_TRACE << sideEffect();
    EXPECT_EQ(0, evaluated);
    EXPECT_EQ("", error.text());

    CapturedOutput again(2);
    QV_LOG_WARN << sideEffect() << ' ' << 2.5 << ' ' << std::string("text") << ' ' << 'c';
    // The enabled statement evaluates its operand exactly once; the 1 at the start of the expected
    // message is the value returned by that single call.
    EXPECT_EQ(1, evaluated);
    EXPECT_NE(std::string::npos, again.text().find("UNINITIALIZED_LOGGER_MANAGER 1 2.5 text c\n"));
}

TEST(ComponentCategoryHolder, BuiltWithoutAManagerItHasThresholdZeroAndNoCategory)
{
    ComponentCategoryHolder holder("qvlink.logtest.component");
    // An ordinary holder starts at 256 and can be bound later. This one has already tried at
    // construction, so it settles at 0, which stops even FATAL before the fallback is considered.
    EXPECT_EQ(0, holder.threshold());
    EXPECT_EQ(nullptr, holder.category());
    QV_LOG_SET_HOLDER(holder);
    CapturedOutput error(2);
    QV_LOG_FATAL << "never";
    EXPECT_EQ("", error.text());
}

// --- With the singleton ----------------------------------------------------

std::shared_ptr<LogRecordingObserver> createManager()
{
    // The observer is shared with the caller, which can therefore still read the recorded messages
    // after the manager has been destroyed.
    auto observer = std::make_shared<LogRecordingObserver>();
    LoggerManager::createSingleton(observer);
    return observer;
}

TEST(LogDeathTest, TheFirstStatementAfterTheManagerExistsBindsTheHolder)
{
    runInChild([] {
        QV_LOG_SET_CATEGORY("qvlink.logtest.bind");
        {
            // The capture lives in its own block so that standard error is restored before the
            // manager is created.
            CapturedOutput error(2);
            QV_LOG_ERROR << "before";
            EXPECT_NE(std::string::npos, error.text().find("UNINITIALIZED_LOGGER_MANAGER before"));
        }
        EXPECT_EQ(nullptr, qvLogHolder_.category());

        auto observer = createManager();
        LoggerManager& manager = LoggerManager::singleton();
        // Looking a name up in the manager does not create it. The category is still unknown here,
        // because the earlier statement ran without a manager and bound nothing.
        EXPECT_EQ(nullptr, manager.lookupCategory("qvlink.logtest.bind"));
        QV_LOG_ERROR << "bound " << 1;
        Category* category = manager.lookupCategory("qvlink.logtest.bind");
        ASSERT_NE(nullptr, category);
        EXPECT_EQ(category, qvLogHolder_.category());
        // The category was created by the statement with the default levels, and the holder took
        // over its pass level of 64 as threshold. ERROR passes that, WARN does not.
        EXPECT_EQ(ThresholdLevels(0, 64, 0, 0), category->levels());
        EXPECT_EQ(64, qvLogHolder_.threshold());

        QV_LOG_WARN << "not published";
        // A bound holder follows its category: raising the pass level from 64 to 96 changes the
        // holder's threshold at once, so the next WARN is published while INFO still stays out.
        manager.setCategoryLevels("qvlink.logtest.*", 0, 96, 0, 0);
        EXPECT_EQ(96, qvLogHolder_.threshold());
        QV_LOG_WARN << "published";
        QV_LOG_INFO << "not published";

        const auto publications = observer->records();
        ASSERT_EQ(2u, publications.size());
        EXPECT_EQ("bound 1", publications[0].d_message);
        EXPECT_EQ("qvlink.logtest.bind", publications[0].d_category);
        EXPECT_EQ(Severity::e_ERROR, publications[0].d_severity);
        EXPECT_EQ("published", publications[1].d_message);
        LoggerManager::destroySingleton();
    });
}

TEST(LogDeathTest, StatementsRecordTheirFileAndLine)
{
    runInChild([] {
        auto keeper = std::make_shared<LogRecordingObserver>();
        LoggerManager::createSingleton(keeper);
        QV_LOG_SET_CATEGORY("qvlink.logtest.where");
        const int line = __LINE__ + 1;
        QV_LOG_ERROR << "here";
        // Calling `back()` on an empty vector is undefined, so the test stops here if nothing was
        // recorded.
        ASSERT_FALSE(keeper->records().empty());
        EXPECT_EQ(__FILE__, keeper->records().back().d_file);
        EXPECT_EQ(line, keeper->records().back().d_line);
        LoggerManager::destroySingleton();
    });
}

TEST(LogDeathTest, ShutdownUnbindsAndTheNextManagerBindsAgain)
{
    runInChild([] {
        auto observer = createManager();
        logAtFileScope("first");
        EXPECT_EQ(64, qvLogHolder_.threshold());
        EXPECT_NE(nullptr, qvLogHolder_.category());
        LoggerManager::destroySingleton();
        // Shutdown has to reset the holder, because its category belongs to the manager that has
        // just gone. Left bound, the next statement would use a dangling pointer.
        EXPECT_EQ(256, qvLogHolder_.threshold());
        EXPECT_EQ(nullptr, qvLogHolder_.category());

        {
            CapturedOutput error(2);
            logAtFileScope("between");
            EXPECT_NE(std::string::npos,
                      error.text().find("UNINITIALIZED_LOGGER_MANAGER between\n"));
        }

        auto second = createManager();
        logAtFileScope("second");
        ASSERT_NE(nullptr, qvLogHolder_.category());
        EXPECT_EQ(LoggerManager::singleton().lookupCategory("qvlink.logtest.file"),
                  qvLogHolder_.category());
        // Each manager had its own observer, so joining both lists shows that every message
        // reached only the manager alive at the time, and that "between" reached neither.
        EXPECT_EQ((std::vector<std::string>{"first", "second"}),
                  [&] {
                      auto messages = observer->messages();
                      auto more = second->messages();
                      messages.insert(messages.end(), more.begin(), more.end());
                      return messages;
                  }());
        LoggerManager::destroySingleton();
    });
}

TEST(LogDeathTest, AComponentHolderKeepsWhatItGotAtConstruction)
{
    runInChild([] {
        ComponentCategoryHolder early("qvlink.logtest.early");
        auto observer = createManager();
        LoggerManager& manager = LoggerManager::singleton();
        // Levels this wide would admit any severity, so whatever the early holder still suppresses
        // is due to its own threshold of 0.
        manager.setCategoryLevels("*", 255, 255, 0, 0);

        {
            // Built before the manager: never logs, not even to the fallback.
            QV_LOG_SET_HOLDER(early);
            CapturedOutput error(2);
            QV_LOG_FATAL << "early";
            EXPECT_EQ("", error.text());
        }

        // Threshold from the default pass level, not from the category.
        Category* existing = manager.addCategory("qvlink.logtest.conn.{3}", 0, 255, 0, 0);
        ASSERT_NE(nullptr, existing);
        // Name and number combine to "qvlink.logtest.conn.{3}", so the holder finds the category
        // added above instead of creating one.
        ComponentCategoryHolder instance("qvlink.logtest.conn", 3);
        EXPECT_EQ(existing, instance.category());
        EXPECT_EQ(64, instance.threshold());
        ComponentCategoryHolder plain("qvlink.logtest.plain");
        ASSERT_NE(nullptr, plain.category());
        EXPECT_STREQ("qvlink.logtest.plain", plain.category()->categoryName());
        // The earlier change to "*" touched only categories that existed then. A new one still
        // starts from the default levels.
        EXPECT_EQ(ThresholdLevels(0, 64, 0, 0), plain.category()->levels());

        int evaluated = 0;
        {
            QV_LOG_SET_HOLDER(instance);
            // The category lets WARN through, but the holder's threshold (64)
            // stops the statement before the category is asked.
            QV_LOG_WARN << ++evaluated;
            QV_LOG_ERROR << "instance " << ++evaluated;
        }
        // Later level changes do not reach the holder.
        manager.setDefaultLevels(0, 255, 0, 0);
        manager.setCategoryLevels("*", 0, 0, 0, 0);
        // The holder still says 64, so an ERROR gets past it and is refused only by the category,
        // whose pass level is now 0. Its operand is not evaluated either, which is why the counter
        // stays at 1.
        EXPECT_EQ(64, instance.threshold());
        {
            QV_LOG_SET_HOLDER(instance);
            QV_LOG_ERROR << "stopped by the category " << ++evaluated;
        }
        EXPECT_EQ(1, evaluated);
        EXPECT_EQ((std::vector<std::string>{"instance 1"}), observer->messages());
        EXPECT_EQ("qvlink.logtest.conn.{3}", observer->records()[0].d_category);
        LoggerManager::destroySingleton();
    });
}

TEST(LogDeathTest, RecordsComeFromTheLoggersPoolAndGoBack)
{
    runInChild([] {
        auto observer = createManager();
        QV_LOG_SET_CATEGORY("qvlink.logtest.pool");
        for (int i = 0; i < 100; ++i) {
            QV_LOG_ERROR << "record " << i << std::string(50, '.');
        }
        Logger::RecordPool& pool = LoggerManager::singleton().getLogger().recordPool();
        // Each statement returns its record before the next one asks for one, and the observer
        // does not keep any. One pooled object therefore serves all 100 records.
        EXPECT_EQ(1, pool.numObjects());
        EXPECT_EQ(1, pool.numAvailableObjects());
        EXPECT_EQ(100u, observer->records().size());
        EXPECT_EQ("record 99" + std::string(50, '.'), observer->messages().back());
        // With a manager present, this lookup creates the unknown category, unlike the manager's
        // own lookup, which then finds it on the next line.
        EXPECT_NE(nullptr, Log::lookupCategory("qvlink.logtest.lookup"));
        EXPECT_NE(nullptr, LoggerManager::singleton().lookupCategory("qvlink.logtest.lookup"));
        LoggerManager::destroySingleton();
    });
}

TEST(LogDeathTest, WithoutStandardErrorTheFallbackWritesNothing)
{
    runInChild([] {
        QV_LOG_SET_CATEGORY("qvlink.logtest.closed");
        ::close(2);
        // Only the child's descriptor is closed. There is no output left to inspect, so the test
        // is that the statement returns normally and leaves the holder unbound.
        QV_LOG_ERROR << "nowhere to go";
        EXPECT_EQ(256, qvLogHolder_.threshold());
    });
}

}  // namespace
}  // namespace qvlink::foundation
