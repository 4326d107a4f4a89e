// The entry point of every test executable: GoogleTest and GoogleMock as
// their own main does, plus one option of this project's, --qv_shard=I/N,
// which runs every N-th test of the executable (in the order of
// --gtest_list_tests) starting with test number I (from 0).
//
// CTest runs an executable as several such shards. The selection becomes
// the run's test filter inside the process, rather than GoogleTest's
// sharding variables, because those would be inherited by the child
// processes that some tests start from their own executable (each with a
// filter naming one test, which the inherited sharding could then drop);
// and rather than a listing run before each shard, which costs a process
// start under the sanitizers and under emulation.
//
// Before anything else it forks the helper that runs the tests' judges
// (testing/judge.h), while the process still has a single thread.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/judge.h"

namespace {

constexpr const char k_SHARD_OPTION[] = "--qv_shard=";

struct Shard {
    int index = 0;
    int count = 0;  // 0: no shard option given
};

// Removes --qv_shard=I/N from the arguments and reads it; exits with a
// usage text when it does not read as 0 <= I < N.
Shard takeShardOption(int* argc, char** argv)
{
    Shard shard;
    int kept = 0;
    for (int i = 0; i < *argc; ++i) {
        const char* argument = argv[i];
        if (i == 0 || std::strncmp(argument, k_SHARD_OPTION, sizeof k_SHARD_OPTION - 1) != 0) {
            argv[kept++] = argv[i];
            continue;
        }
        const char* text = argument + sizeof k_SHARD_OPTION - 1;
        int consumed = 0;
        if (std::sscanf(text, "%d/%d%n", &shard.index, &shard.count, &consumed) != 2 ||
            text[consumed] != '\0' || shard.count <= 0 || shard.index < 0 ||
            shard.index >= shard.count) {
            std::fprintf(stderr, "%s: bad %s (want I/N with 0 <= I < N)\n", argv[0], argument);
            std::exit(2);
        }
    }
    *argc = kept;
    argv[kept] = nullptr;
    return shard;
}

// The filter naming every test of the shard; "-*" (no test) when the
// shard holds none.
std::string shardFilter(const Shard& shard)
{
    std::string filter;
    const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    int number = 0;
    for (int s = 0; s < unit.total_test_suite_count(); ++s) {
        const testing::TestSuite& suite = *unit.GetTestSuite(s);
        for (int t = 0; t < suite.total_test_count(); ++t, ++number) {
            if (number % shard.count != shard.index) {
                continue;
            }
            if (!filter.empty()) {
                filter += ':';
            }
            filter += suite.name();
            filter += '.';
            filter += suite.GetTestInfo(t)->name();
        }
    }
    return filter.empty() ? std::string("-*") : filter;
}

}  // namespace

int main(int argc, char** argv)
{
    testing_support::startJudgeRunner();
    const Shard shard = takeShardOption(&argc, argv);
    testing::InitGoogleMock(&argc, argv);
    if (shard.count > 0) {
        GTEST_FLAG_SET(filter, shardFilter(shard));
    }
    return RUN_ALL_TESTS();
}
