// The secure log: its options and folders, the encoded record layout, and
// the files its writer leaves, read back by an independent judge. Option
// defaults read the environment (folders, the integrity value), so those
// cases run in child processes with folders of their own.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/logging/encryptlogging.h"
#include "foundation/logging/securelogger.h"
#include "foundation/logging/securelogoptions.h"
#include "foundation/logging/severity.h"
#include "securelogjudge.h"
#include "testing/childprocess.h"
#include "testing/judge.h"

namespace qvlink::foundation {
namespace {

using testing_support::CapturedOutput;
using testing_support::pathExists;
using testing_support::readWholeFile;
using testing_support::runInChild;
using testing_support::TemporaryDirectory;

// The default integrity value: the ASCII bytes of "qvlink-securelog".
const char k_DEFAULT_INTEGRITY_HEX[] = "71766c696e6b2d7365637572656c6f67";

// Points HOME, XDG_STATE_HOME and TMPDIR into `dir`.
void isolateFolders(const TemporaryDirectory& dir)
{
    ::mkdir(dir.file("home").c_str(), 0700);
    ::mkdir(dir.file("tmp").c_str(), 0700);
    ::setenv("HOME", dir.file("home").c_str(), 1);
    ::setenv("XDG_STATE_HOME", dir.file("state").c_str(), 1);
    ::setenv("TMPDIR", dir.file("tmp").c_str(), 1);
    ::unsetenv("QVLINK_SECURELOG_INTEGRITY");
}

// The effective user, as its number is part of the name of the folder made under TMPDIR.
std::string uid()
{
    return std::to_string(::geteuid());
}

// Uses lstat so that a link reports its own mode and not its target's. The mask keeps the set-id
// and sticky bits too, and the failure value lies above 07777, so it can never equal a real mode.
unsigned modeOf(const std::string& path)
{
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0 ? unsigned(info.st_mode & 07777) : 0xffffffffu;
}

TEST(SecureLoggerOptionsTest, SizesBackupsAndEnabled)
{
    // The options read the environment and may create folders, so the changed variables are
    // confined to a child process.
    runInChild([] {
        TemporaryDirectory dir;
        isolateFolders(dir);
        struct Case {
            // Keys must match whole and in case: a lower-case "logging", a leading "X", a missing
            // "Rotation" or a trailing "s" leaves the defaults in place.
            const char* key;
            const char* value;
            // Only the exact text "true" enables the log; "TRUE" and "true " with a trailing space
            // do not.
            bool enabled;
            // A size is the leading number, times 1048576 if "MB" appears in the text: "10MB"
            // gives 10485760, and "2 is MB" gives 2097152. Zero, negative or unreadable values
            // give 2097152. The rest is held between 1024 and 1073741824, so "100" becomes 1024,
            // and a number too large for 64 bits becomes the maximum. Lower-case "mb" is no unit:
            // "10mb" is 10 bytes, raised to 1024.
            int size;
            // Backups treat bad input differently from sizes: "x" reads as 0, and 0 is a valid
            // count, whereas "-1" keeps the default of 3. Large counts are cut to 100.
            int backups;
        };
        const Case cases[] = {
            {"Logging.Rotation.LogFileSize", "10MB", false, 10485760, 3},
            {"Logging.Rotation.LogFileSize", "500000", false, 500000, 3},
            {"Logging.Rotation.LogFileSize", "0", false, 2097152, 3},
            {"Logging.Rotation.LogFileSize", "abc", false, 2097152, 3},
            {"Logging.Rotation.LogFileSize", "", false, 2097152, 3},
            {"Logging.Rotation.LogFileSize", "  +7000 bytes", false, 7000, 3},
            {"Logging.Rotation.LogFileSize", "2 is MB", false, 2097152, 3},
            {"Logging.Rotation.LogFileSize", "-5", false, 2097152, 3},
            {"Logging.Rotation.LogFileSize", "100", false, 1024, 3},
            {"Logging.Rotation.LogFileSize", "5000MB", false, 1073741824, 3},
            {"Logging.Rotation.LogFileSize", "99999999999999999999", false, 1073741824, 3},
            {"Logging.Rotation.LogFileSize", "10mb", false, 1024, 3},
            {"Logging.Rotation.MaxNumBackups", "0", false, 2097152, 0},
            {"Logging.Rotation.MaxNumBackups", "7", false, 2097152, 7},
            {"Logging.Rotation.MaxNumBackups", "x", false, 2097152, 0},
            {"Logging.Rotation.MaxNumBackups", "-1", false, 2097152, 3},
            {"Logging.Rotation.MaxNumBackups", "1000", false, 2097152, 100},
            {"Logging.Enabled", "true", true, 2097152, 3},
            {"Logging.Enabled", "TRUE", false, 2097152, 3},
            {"Logging.Enabled", "true ", false, 2097152, 3},
            {"logging.Enabled", "true", false, 2097152, 3},
            {"Logging.enabled", "true", false, 2097152, 3},
            {"XLogging.Enabled", "true", false, 2097152, 3},
            {"Logging.LogFileSize", "10MB", false, 2097152, 3},
            {"Logging.Rotation.LogFileSizes", "10MB", false, 2097152, 3},
        };
        for (const Case& c : cases) {
            // A new object for each case, so that no setting carries over. All three values are
            // compared, which shows that a key changes nothing but its own.
            SecureLoggerOptions options;
            options.setOption(c.key, c.value);
            EXPECT_EQ(c.enabled, options.enabled()) << c.key << " " << c.value;
            EXPECT_EQ(c.size, options.logFileSize()) << c.key << " " << c.value;
            EXPECT_EQ(c.backups, options.maxNumBackups()) << c.key << " " << c.value;
        }

        // Enabled again by a later value, and disabled by another.
        SecureLoggerOptions options;
        options.setOption("Logging.Enabled", "true");
        options.setOption("Logging.Enabled", "false");
        EXPECT_FALSE(options.enabled());
    });
}

TEST(SecureLoggerOptionsTest, Folders)
{
    runInChild([] {
        TemporaryDirectory dir;
        isolateFolders(dir);
        // The expected folders end in a slash, so that a file name can be put straight after them.
        const std::string state = dir.file("state/qvlink/");
        const std::string temp = dir.file("tmp/qvlink-" + uid() + "/");
        const std::string home = dir.file("home/");

        SecureLoggerOptions options;
        EXPECT_EQ(state, options.filePath());
        // Both levels were missing, since isolateFolders only names the state folder without
        // making it. The parent must be as private as the folder inside it.
        EXPECT_EQ(0700u, modeOf(dir.file("state"))) << "missing folders are made private";
        EXPECT_EQ(0700u, modeOf(dir.file("state/qvlink")));

        // The value is a keyword and not a path: it selects the per-user folder under TMPDIR,
        // which is created on demand.
        options.setOption("Logging.FilePath", "temp");
        EXPECT_EQ(temp, options.filePath());
        EXPECT_EQ(0700u, modeOf(dir.file("tmp/qvlink-" + uid())));
        // "trevanix" keeps the folder set before it.
        options.setOption("Logging.FilePath", "trevanix");
        EXPECT_EQ(temp, options.filePath());
        options.setOption("Logging.FilePath", "home");
        EXPECT_EQ(home, options.filePath());
        // The keywords are case-sensitive and real paths are not accepted, so a setting can never
        // send the log to a folder of its own choosing. An ignored value leaves the previous
        // folder, here home.
        for (const char* ignored : {"TEMP", "/etc", "", "../x"}) {
            options.setOption("Logging.FilePath", ignored);
            EXPECT_EQ(home, options.filePath()) << ignored;
        }

        // Without XDG_STATE_HOME, or with a relative one, the home's state
        // folder.
        for (const char* xdg : {static_cast<const char*>(nullptr), "relative/state"}) {
            if (xdg) {
                ::setenv("XDG_STATE_HOME", xdg, 1);
            }
            else {
                ::unsetenv("XDG_STATE_HOME");
            }
            // A new object is needed, since the one above has had its folder set to home
            // explicitly.
            EXPECT_EQ(dir.file("home/.local/state/qvlink/"), SecureLoggerOptions().filePath());
        }
    });
}

TEST(SecureLoggerOptionsTest, FoldersOthersCanChangeAreNotUsed)
{
    runInChild([] {
        TemporaryDirectory dir;
        isolateFolders(dir);
        const std::string temp = dir.file("tmp/qvlink-" + uid());

        // A state folder that others may write: the temporary folder instead.
        ASSERT_EQ(0, ::mkdir(dir.file("state").c_str(), 0700));
        ASSERT_EQ(0, ::mkdir(dir.file("state/qvlink").c_str(), 0777));
        // mkdir applies the umask, which would commonly turn 0777 into 0755; chmod sets the bits
        // exactly, so that others really may write.
        ASSERT_EQ(0, ::chmod(dir.file("state/qvlink").c_str(), 0777));
        // Falling back also creates the temporary folder, which the rmdir below depends on.
        EXPECT_EQ(temp + "/", SecureLoggerOptions().filePath());

        // A link in place of the temporary folder: not used.
        ASSERT_EQ(0, ::rmdir(temp.c_str()));
        // The target belongs to this user with mode 0700, so the link itself is the one reason
        // left to refuse it.
        ASSERT_EQ(0, ::mkdir(dir.file("target").c_str(), 0700));
        ASSERT_EQ(0, ::symlink(dir.file("target").c_str(), temp.c_str()));
        // An empty string is the answer when no usable folder can be had.
        EXPECT_EQ("", SecureLoggerOptions::temporaryFolder());
        SecureLoggerOptions options;
        // Home is chosen first so that ignoring "temp" can be told apart from a return to the
        // default folder.
        options.setOption("Logging.FilePath", "home");
        options.setOption("Logging.FilePath", "temp");
        EXPECT_EQ(dir.file("home/"), options.filePath()) << "an unusable temp is ignored";

        // A temporary folder of another user (only root can make one).
        if (::geteuid() == 0) {
            // The link has to be removed with unlink, since rmdir does not work on links.
            ASSERT_EQ(0, ::unlink(temp.c_str()));
            ASSERT_EQ(0, ::mkdir(temp.c_str(), 0700));
            // The mode stays 0700, so here only the owner differs from a folder that would be
            // accepted.
            ASSERT_EQ(0, ::chown(temp.c_str(), 12345, 12345));
            EXPECT_EQ("", SecureLoggerOptions::temporaryFolder());
        }
    });
}

// Encoded record sizes: N base64 characters take N + 2 x floor((N - 1) /
// 76) + 2 bytes.
TEST(EncryptLoggingTest, EncodedRecordSizes)
{
    // A frame is an 8-byte header, the text padded with zeros to a multiple of 4, and a 16-byte
    // digest. For 61 characters that is 8 + 64 + 16 = 88 bytes, which take 120 base64 characters;
    // one inner break and the final one add 4, giving 124.
    struct Case {
        std::size_t textLength;
        std::size_t frame;
        std::size_t encoded;
        int innerBreaks;
    };
    const Case cases[] = {
        {61, 88, 124, 1},   // P 64, length field 80, 120 characters
        {32, 56, 78, 0},    // exactly 76 characters: no inner break
        {36, 60, 84, 1},    // 80 characters
        {1, 28, 42, 0},     // P 4
        {4, 28, 42, 0},
        {5, 32, 46, 0},
        {600, 624, 832 + 2 * 10 + 2, 10},
    };
    EncryptLoggingHash integrity;
    ASSERT_EQ(0, integrity.parse(k_DEFAULT_INTEGRITY_HEX));
    for (const Case& c : cases) {
        std::string encoded;
        EncryptLogging::encodeRecord(&encoded, std::string(c.textLength, 'q'), integrity);
        EXPECT_EQ(c.encoded, encoded.size()) << c.textLength;
        int breaks = 0;
        for (std::size_t i = 0; i + 1 < encoded.size(); ++i) {
            // Each CR LF pair adds 1. The loop condition keeps i + 1 inside the string and holds
            // for an empty one too.
            breaks += encoded[i] == '\r' && encoded[i + 1] == '\n';
        }
        EXPECT_EQ(c.innerBreaks + 1, breaks) << c.textLength;
        // With fewer than 2 characters, size() - 2 would wrap round and substr would throw.
        ASSERT_GE(encoded.size(), 2u);
        EXPECT_EQ("\r\n", encoded.substr(encoded.size() - 2));

        // Python decodes it to the frame of the table.
        std::string output;
        // The record is passed as hexadecimal digits, so its line breaks cannot upset the Python
        // source. Decoding with another base64 implementation keeps a mistake in the encoder from
        // confirming itself.
        ASSERT_TRUE(testing_support::runPython(
            "import base64\n"
            "data = bytes.fromhex('" + testing_support::toHex(encoded) + "')\n"
            "frame = base64.b64decode(data.replace(b'\\r\\n', b''), validate=True)\n"
            "print(len(frame), frame[:8].hex())\n",
            &output));
        // Sixteen hexadecimal digits and the terminating null.
        char header[17];
        // The length field counts the padded text and the digest but not the header: 61 characters
        // give 64 + 16 = 80, so the header reads 0100000000000050.
        std::snprintf(header, sizeof header, "01000000%08x",
                      unsigned((c.textLength + 3) / 4 * 4 + 16));
        EXPECT_EQ(std::to_string(c.frame) + " " + header + "\n", output) << c.textLength;
    }
    // Starts out non-empty to show that the output is cleared; an empty text produces no record at
    // all, not a frame without content.
    std::string empty = "x";
    EncryptLogging::encodeRecord(&empty, "", integrity);
    EXPECT_EQ("", empty);
}

TEST(EncryptLoggingTest, IntegrityValueSetting)
{
    EncryptLoggingHash hash;
    // Digits of both cases are accepted, even mixed within one value.
    EXPECT_EQ(0, hash.parse("000102030405060708090A0B0C0D0e0F"));
    EXPECT_EQ(0x0a, hash.bytes()[10]);
    EXPECT_EQ(0x0f, hash.bytes()[15]);
    // In turn: empty, too short, one byte too long, a last character that is no hexadecimal digit,
    // and a leading space that still makes 32 characters. The length alone is therefore not
    // enough.
    for (const char* invalid :
         {"", "00", "000102030405060708090a0b0c0d0e0f00", "000102030405060708090a0b0c0d0e0g",
          " 00102030405060708090a0b0c0d0e0f"}) {
        EXPECT_EQ(-1, hash.parse(invalid)) << invalid;
        EXPECT_EQ(0x0f, hash.bytes()[15]) << "unchanged";
    }
}

// Writes `messages` through a writer named "w" in `folder` and destroys it.
void writeAll(const std::string& folder, const std::vector<std::pair<int, std::string>>& messages,
              int sizeLimit = 1 << 20, int backups = 3)
{
    // The writer's destructor runs when this function returns and finishes the queued messages, so
    // callers may read the files straight away.
    EncryptLogging writer("w", folder, sizeLimit, backups);
    for (const auto& [severity, text] : messages) {
        EXPECT_EQ(0, writer.log(severity, text.c_str()));
    }
}

// Each returned line is split into fields: instance number, id, severity, then the words of the
// text. After a fault the lines include the judge's "BAD" line, so callers should check the count
// before they index.
std::vector<std::vector<std::string>> judged(const std::vector<std::string>& paths,
                                             const std::string& integrityHex)
{
    std::string output;
    EXPECT_TRUE(testing::judgeSecureLog(paths, integrityHex, &output)) << output;
    return testing_support::splitLines(output);
}

TEST(EncryptLoggingTest, RecordsCarryInstanceIdsSeveritiesAndDigests)
{
    const std::string integrity = "00112233445566778899aabbccddeeff";
    for (bool setting : {true, false}) {
        SCOPED_TRACE(setting ? "integrity from the setting" : "default integrity");
        // The variable is set in a child, so the two rounds and the other tests do not see each
        // other's setting.
        runInChild([&] {
            TemporaryDirectory dir;
            if (setting) {
                ::setenv("QVLINK_SECURELOG_INTEGRITY", integrity.c_str(), 1);
            }
            else {
                ::unsetenv("QVLINK_SECURELOG_INTEGRITY");
            }
            writeAll(dir.path(), {{Severity::e_INFO, "first"},
                                  {Severity::e_ERROR, "second"},
                                  {Severity::e_TRACE, "third"},
                                  {7, "odd"}});
            // The judge gets the value the writer should have used. A writer that took the other
            // one would fail on the digest of its first record.
            const auto lines =
                judged({dir.file("w.log")}, setting ? integrity : k_DEFAULT_INTEGRITY_HEX);
            ASSERT_EQ(4u, lines.size());
            // Ids count up from 0 in the order of logging. Severity 7 has no name and is written
            // as "(* UNKNOWN *)", whose spaces split it into three fields.
            const std::vector<std::vector<std::string>> expected = {
                {"0", "INFO", "first"}, {"1", "ERROR", "second"}, {"2", "TRACE", "third"},
                {"3", "(*", "UNKNOWN", "*)", "odd"}};
            for (std::size_t i = 0; i < lines.size(); ++i) {
                // The instance number is not known in advance, so the records are only compared
                // with the first one.
                EXPECT_EQ(lines[0][0], lines[i][0]) << "one instance number";
                EXPECT_EQ(expected[i],
                          std::vector<std::string>(lines[i].begin() + 1, lines[i].end()));
            }
            // No lower bound is needed, because the judge's pattern admits digits only and so no
            // minus sign.
            EXPECT_LE(std::stoi(lines[0][0]), 32767);
        });
    }
}

TEST(EncryptLoggingTest, AnInvalidIntegritySettingFallsBackToTheDefault)
{
    runInChild([] {
        TemporaryDirectory dir;
        ::setenv("QVLINK_SECURELOG_INTEGRITY", "secret-but-not-hex", 1);
        // Capturing must begin before the writer is constructed inside writeAll, or the warning
        // could be missed.
        CapturedOutput err(2);
        writeAll(dir.path(), {{Severity::e_WARN, "text"}});
        const std::string reported = err.text();
        EXPECT_EQ("Invalid QVLINK_SECURELOG_INTEGRITY value (32 hexadecimal digits expected). "
                  "Defaulting to the documented integrity value.\n",
                  reported);
        // Kept apart from the exact comparison so that it still guards the value if the wording of
        // the message changes.
        EXPECT_EQ(std::string::npos, reported.find("secret")) << "the value is not shown";
        // The message is still logged, and its digest matches the default value.
        EXPECT_EQ(1u, judged({dir.file("w.log")}, k_DEFAULT_INTEGRITY_HEX).size());
    });
}

TEST(EncryptLoggingTest, QueuedMessagesAreWrittenBeforeTheWriterEnds)
{
    TemporaryDirectory dir;
    std::vector<std::pair<int, std::string>> messages;
    for (int i = 0; i < 2000; ++i) {
        messages.emplace_back(Severity::e_INFO, "message " + std::to_string(i));
    }
    // A record here takes at most 116 encoded bytes, so 2000 of them stay well below the limit of
    // 1048576 and a single file holds them all.
    writeAll(dir.path(), messages);
    const auto lines = judged({dir.file("w.log")}, k_DEFAULT_INTEGRITY_HEX);
    ASSERT_EQ(2000u, lines.size());
    for (int i = 0; i < 2000; ++i) {
        EXPECT_EQ(std::to_string(i), lines[std::size_t(i)][1]);
        // Field 4 is the number in the text: instance, id, "INFO" and "message" come before it.
        // Matching it with the id shows that the queue keeps its order.
        EXPECT_EQ(std::to_string(i), lines[std::size_t(i)][4]);
    }
}

TEST(EncryptLoggingTest, RecordsRollOverIntoBackups)
{
    struct Case {
        int backups;
        std::vector<const char*> files;
        const char* absent;
    };
    // The count here leaves out the current file, unlike the appender's maximum: 2 backups mean
    // three files, and 0 means w.log alone.
    const Case cases[] = {
        {2, {"w.log", "w.1.log", "w.2.log"}, "w.3.log"},
        {0, {"w.log"}, "w.1.log"},
    };
    for (const Case& c : cases) {
        TemporaryDirectory dir;
        std::vector<std::pair<int, std::string>> messages;
        for (int i = 0; i < 200; ++i) {
            messages.emplace_back(Severity::e_WARN, "record " + std::to_string(i));
        }
        writeAll(dir.path(), messages, 1024, c.backups);
        std::vector<std::string> paths;
        for (const char* name : c.files) {
            paths.push_back(dir.file(name));
            // A record begun below the limit is written whole, so a file may exceed 1024. For
            // instance, one at 1008 bytes that takes a 112-byte record ends at 1120, within the
            // allowance of 200.
            EXPECT_LE(readWholeFile(paths.back()).size(), 1024u + 200u) << name;
        }
        EXPECT_FALSE(pathExists(dir.file(c.absent)));
        // Newest last: backups from the oldest, then the current file.
        std::vector<std::string> ordered(paths.rbegin(), paths.rend());
        const auto lines = judged(ordered, k_DEFAULT_INTEGRITY_HEX);
        // Calling back() on an empty vector would be undefined, so the test stops here if nothing
        // was read.
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ("199", lines.back()[1]);
        // The oldest records have been dropped, so the first id is not fixed. From there on the
        // ids must follow each other without a gap, also across file boundaries.
        for (std::size_t i = 1; i < lines.size(); ++i) {
            EXPECT_EQ(std::stoi(lines[i - 1][1]) + 1, std::stoi(lines[i][1]));
        }
    }
}

TEST(EncryptLoggingTest, AWriterWithoutAFileRefusesMessages)
{
    TemporaryDirectory dir;
    EncryptLogging writer("w", dir.file("missing"), 1024, 3);
    EXPECT_EQ(1, writer.log(Severity::e_ERROR, "lost"));
    EXPECT_EQ(1, writer.log(Severity::e_ERROR, "lost too"));
    // The writer does not make a missing folder; it only refuses the messages with 1, each time.
    EXPECT_FALSE(pathExists(dir.file("missing")));
}

TEST(SecureLoggerTest, SlashesInTheNameBecomeUnderscores)
{
    runInChild([] {
        TemporaryDirectory dir;
        isolateFolders(dir);
        SecureLoggerOptions options;
        options.setOption("Logging.Enabled", "true");
        options.setOption("Logging.FilePath", "home");
        {
            // Each slash is replaced, the doubled one included, so the name cannot lead into
            // another folder. The inner scope destroys the logger, and so completes the file,
            // before it is read.
            SecureLoggerImpl logger("//svc/one", options);
            // Logs through the interface type, as users of the logger do.
            SecureLogger& secure = logger;
            EXPECT_EQ(0, secure.log(Severity::e_INFO, "opened"));
        }
        const std::string file = dir.file("home/__svc_one.log");
        EXPECT_EQ(0600u, modeOf(file));
        EXPECT_EQ(0600u, modeOf(file + ".lck"));
        const auto lines = judged({file}, k_DEFAULT_INTEGRITY_HEX);
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ((std::vector<std::string>{"0", "INFO", "opened"}),
                  std::vector<std::string>(lines[0].begin() + 1, lines[0].end()));
    });
}

}  // namespace
}  // namespace qvlink::foundation
