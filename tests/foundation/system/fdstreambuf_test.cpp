/*
 * Drives a stream buffer that reads and writes through one file descriptor, either through
 * standard streams or by calling the buffer directly. A test usually creates a small file, wraps
 * its descriptor, and compares what it reads, or what reached the file, with the expected bytes.
 * Both directions share the descriptor's file position, so much of the checking is about what
 * happens to unread input and unwritten output when the direction, the position or the descriptor
 * changes.
 */
#include "foundation/system/fdstreambuf.h"

#include "testing/judge.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <istream>
#include <locale>
#include <ostream>
#include <sstream>
#include <string>

namespace qvlink::foundation {
namespace {

using FU = FilesystemUtil;

// Gives each test a directory of its own and removes it with its files afterwards.
class FdStreamBufTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // A writable array, since mkdtemp replaces the X's in place with the name it picked.
        char pattern[] = "/tmp/qv_fdsb_XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(pattern));
        d_dir = pattern;
    }
    void TearDown() override { testing_support::runCommand("rm -rf '" + d_dir + "'"); }

    std::string path(const char* name) const { return d_dir + "/" + name; }

    FU::FileDescriptor openFile(const char* name, const std::string& content, int io)
    {
        const std::string p = path(name);
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // it, so the content is in the file before it is opened below.
        std::ofstream(p, std::ios::binary) << content;
        return FU::open(p.c_str(), FU::e_OPEN, io, FU::e_KEEP);
    }

    // Reads through a separate stream and so sees just what the buffer under test has already
    // written out.
    std::string contents(const char* name) const
    {
        std::ifstream in(path(name), std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string d_dir;
};

TEST_F(FdStreamBufTest, ReadsWritesAndKeepsBytesUnchanged)
{
    const std::string data = std::string("a\r\nb\x1A") + "tail";
    const FU::FileDescriptor fd = openFile("rw", data, FU::e_READ_WRITE);
    ASSERT_NE(FU::k_INVALID_FD, fd);
    FdStreamBuf buffer(fd, true);
    std::istream in(&buffer);
    // Reading to the end leaves the position there, so the later output is appended. The extra
    // parentheses keep the line from being parsed as a function declaration.
    std::string read((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(data, read);  // binary: no CR LF or Ctrl-Z handling

    std::ostream out(&buffer);
    out << "\nmore";
    out.flush();
    EXPECT_EQ(data + "\nmore", contents("rw"));
    EXPECT_EQ(0, buffer.clear());
    EXPECT_FALSE(buffer.isOpened());
    EXPECT_EQ(-1, ::fcntl(fd, F_GETFD));  // closed, as asked at construction
}

TEST_F(FdStreamBufTest, SwitchingFromReadingToWritingWritesAtTheReadPosition)
{
    const FU::FileDescriptor fd = openFile("switch", "0123456789", FU::e_READ_WRITE);
    FdStreamBuf buffer(fd, true);
    std::iostream stream(&buffer);
    char two[2];
    stream.read(two, 2);
    EXPECT_EQ(FdStreamBuf::e_INPUT_MODE, buffer.mode());
    // The buffer may have read further ahead, but the position told is that of the next character
    // to be read.
    EXPECT_EQ(2, stream.tellg());
    // Input read ahead has to be given up and the position taken back to 2, otherwise "ab" would
    // not replace "23".
    stream << "ab";
    EXPECT_EQ(FdStreamBuf::e_OUTPUT_MODE, buffer.mode());
    // During output a position query counts the bytes not yet written.
    EXPECT_EQ(4, buffer.pubseekoff(0, std::ios_base::cur));
    stream.flush();
    EXPECT_EQ("01ab456789", contents("switch"));

    // Output flushed when reading starts again.
    stream << "Z";
    // "Z" took offset 4, so reading goes on at 5.
    EXPECT_EQ('5', stream.get());
    EXPECT_EQ("01abZ56789", contents("switch"));

    EXPECT_EQ(8, buffer.pubseekpos(8));
    EXPECT_EQ('8', stream.get());
    EXPECT_EQ(-1, buffer.pubseekpos(-1));
    // Ten bytes less three gives 7; the failed seek before it does no lasting harm.
    EXPECT_EQ(7, buffer.pubseekoff(-3, std::ios_base::end));
    EXPECT_EQ('7', stream.get());
    EXPECT_EQ(2, buffer.in_avail());  // "8" and "9" are still in the buffer
}

TEST_F(FdStreamBufTest, PutBack)
{
    const FU::FileDescriptor fd = openFile("putback", "xyz", FU::e_READ_ONLY);
    FdStreamBuf buffer(fd, false);
    EXPECT_EQ('x', buffer.sbumpc());
    // Back into the buffer, also with a different character.
    EXPECT_EQ('Q', buffer.sputbackc('Q'));
    // The replacement lives in memory alone: the file is open for reading only and still holds
    // "xyz".
    EXPECT_EQ('Q', buffer.sbumpc());
    EXPECT_EQ('y', buffer.sgetc());

    // At the start of the buffer the put-back area takes 8 characters.
    EXPECT_EQ(std::streambuf::traits_type::to_int_type('Q'), buffer.sungetc());
    // Each character goes in front of the one before, so they come out in reverse, '7' first.
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ('0' + i, buffer.sputbackc(char('0' + i))) << i;
    }
    EXPECT_EQ(FdStreamBuf::e_INPUT_PUTBACK_MODE, buffer.mode());
    // Counts the put-back area alone, not the "Qyz" waiting in the main buffer.
    EXPECT_EQ(8, buffer.in_avail());
    EXPECT_EQ(std::streambuf::traits_type::eof(), buffer.sputbackc('9'));
    std::string rest;
    for (int c; (c = buffer.sbumpc()) != std::streambuf::traits_type::eof();) {
        rest.push_back(char(c));
    }
    EXPECT_EQ("76543210Qyz", rest);
}

TEST_F(FdStreamBufTest, ResetKeepsTheOldHandleWhenItCannotBeFlushed)
{
    // Opened for reading only, but announced as writable: the flush fails.
    const FU::FileDescriptor readOnly = openFile("ro", "", FU::e_READ_ONLY);
    FdStreamBuf buffer(readOnly, true);
    // Succeeds because the three bytes are merely buffered; the descriptor refuses them only when
    // they are flushed.
    EXPECT_EQ(3, buffer.sputn("abc", 3));
    const FU::FileDescriptor other = openFile("other", "", FU::e_READ_WRITE);
    // The old handle is flushed before the new one is taken, so after this failure the buffer does
    // not yet hold the other descriptor.
    EXPECT_EQ(-1, buffer.reset(other, true));
    EXPECT_EQ(readOnly, buffer.fileDescriptor());
    EXPECT_EQ(0, buffer.reset(other, true));  // the failed bytes are gone now
    EXPECT_EQ(other, buffer.fileDescriptor());
    EXPECT_EQ(-1, ::fcntl(readOnly, F_GETFD));

    // A write failure ends in the error mode until a seek.
    FdStreamBuf failing(openFile("ro2", "", FU::e_READ_ONLY), true);
    EXPECT_EQ(3, failing.sputn("abc", 3));
    EXPECT_EQ(-1, failing.pubsync());
    EXPECT_EQ(FdStreamBuf::e_ERROR_MODE, failing.mode());
    EXPECT_EQ(std::streambuf::traits_type::eof(), failing.sgetc());
    EXPECT_EQ(0, failing.pubseekpos(0));
    EXPECT_EQ(FdStreamBuf::e_NULL_MODE, failing.mode());

    // Reset to no handle always lets go of the old one.
    EXPECT_EQ(0, buffer.reset(FU::k_INVALID_FD, false));
    EXPECT_FALSE(buffer.isOpened());
}

TEST_F(FdStreamBufTest, ResetMovesTheFilePositionBackOverUnreadInput)
{
    const FU::FileDescriptor fd = openFile("unread", "abcdef", FU::e_READ_ONLY);
    {
        FdStreamBuf buffer(fd, false, false);
        EXPECT_EQ('a', buffer.sbumpc());
        EXPECT_EQ('b', buffer.sbumpc());
        // Two characters were taken, but more may have been read ahead. Letting go of the handle
        // moves the position back to 2, so that the descriptor's next user starts at 'c'.
        EXPECT_EQ(0, buffer.clear());
    }
    EXPECT_NE(-1, ::fcntl(fd, F_GETFD));  // not closed: it was not to be closed
    EXPECT_EQ(2, FU::seek(fd, 0, 1));
    FU::close(fd);
}

TEST_F(FdStreamBufTest, UserBufferAndNonRegularFiles)
{
    int fds[2];
    ASSERT_EQ(0, ::pipe(fds));
    ASSERT_EQ(5, ::write(fds[1], "pipe!", 5));
    ::close(fds[1]);
    // Smaller than the five bytes in the pipe, so reading has to refill it several times. Declared
    // before the buffer so that it outlives it.
    char storage[2];
    FdStreamBuf buffer(FU::k_INVALID_FD, false);
    buffer.pubsetbuf(storage, sizeof storage);
    EXPECT_EQ(0, buffer.reset(fds[0], false));
    std::istream in(&buffer);
    std::string read((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ("pipe!", read);
    // A pipe has no position to move to, so seeking fails although reading worked.
    EXPECT_EQ(-1, buffer.pubseekoff(1, std::ios_base::beg));

    FdStreamBuf closed(FU::k_INVALID_FD, false);
    EXPECT_EQ(-1, closed.pubseekoff(0, std::ios_base::cur));
    EXPECT_EQ(-1, closed.in_avail());
    EXPECT_EQ(std::streambuf::traits_type::eof(), closed.sgetc());
    // Without a handle, writing reports zero characters taken.
    EXPECT_EQ(0, closed.sputn("x", 1));
}

TEST_F(FdStreamBufTest, ImbueSameLocaleOnly)
{
    FdStreamBuf buffer(FU::k_INVALID_FD, false);
    // Setting the locale already in use is accepted, so this runs in the test process; a different
    // one ends the process and needs the child below.
    buffer.pubimbue(buffer.getloc());
    EXPECT_DEATH(
        {
            FdStreamBuf other(FU::k_INVALID_FD, false);
            other.pubimbue(std::locale(std::locale::classic(), new std::numpunct<char>()));
        },
        "Changing locales not supported");
}

}  // namespace
}  // namespace qvlink::foundation
