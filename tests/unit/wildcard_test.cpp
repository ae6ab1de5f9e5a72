// Archive-name wildcards: expansion against a directory, the dot rule,
// names returned unexpanded, names too long for the result buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "archive/wildcard.h"
#include "driver/globals.h"

namespace {

std::string captured;

int capture(Globals *, uint8_t *buf, uint32_t len, int)
{
    captured.append(reinterpret_cast<char *>(buf), len);
    return 0;
}

void touch(const std::string &path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    close(fd);
}

// Every name do_wild yields for pattern, in order, up to the NULL.
std::vector<std::string> expand(const char *pattern)
{
    std::vector<std::string> names;
    while (char *n = do_wild(pattern)) {
        names.push_back(n);
        // The caller may append a suffix in place.
        std::strcat(n, ".ZIP");
        if (names.size() > 100)
            break;
    }
    return names;
}

std::vector<std::string> sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

class ArchiveWildcards : public ::testing::Test {
protected:
    std::string dir;
    char old_cwd[PATH_MAX];

    void SetUp() override
    {
        globalsCtor();
        G.message = capture;
        captured.clear();
        char tmpl[] = "/tmp/kelpa-wild-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
        ASSERT_EQ(chdir(dir.c_str()), 0);
        for (const char *f : {"a.zip", "b.zip", ".hidden.zip", "A.ZIP", "c.txt"})
            touch(f);
        ASSERT_EQ(mkdir("arch", 0755), 0);
        for (const char *f : {"arch/x.zip", "arch/y.zip"})
            touch(f);
    }

    void TearDown() override
    {
        ASSERT_EQ(chdir(old_cwd), 0);
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
};

using Names = std::vector<std::string>;

TEST_F(ArchiveWildcards, ExpandsAgainstTheDirectory)
{
    struct Case {
        const char *pattern;
        Names names;  // sorted: the directory's order is not fixed
    } cases[] = {
        {"*.zip", {"a.zip", "b.zip"}},
        {".*.zip", {".hidden.zip"}},
        {"*.ZIP", {"A.ZIP"}},  // case-sensitive
        {"[ab]*.zip", {"a.zip", "b.zip"}},
        {"[ab]*", {"a.zip", "arch", "b.zip"}},  // directories are names too
        {"arch/*.zip", {"arch/x.zip", "arch/y.zip"}},
        {"./arch/?.zip", {"./arch/x.zip", "./arch/y.zip"}},
        {"a.zip", {"a.zip"}},          // an existing plain name: once
        {"missing", {"missing"}},      // a plain name that names nothing: once, unchanged
        {"*.rar", {"*.rar"}},          // a pattern that matches nothing: once, unchanged
        {"nodir/*.zip", {"nodir/*.zip"}},  // a directory that cannot be opened
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(sorted(expand(c.pattern)), c.names);
    }
    EXPECT_EQ(captured, "");
    EXPECT_EQ(do_wild_refused(), 0);
}

TEST_F(ArchiveWildcards, StartsOverAfterTheEnd)
{
    EXPECT_EQ(expand("arch/x*").size(), 1u);
    EXPECT_EQ(sorted(expand("*.zip")), (Names{"a.zip", "b.zip"}));
}

TEST_F(ArchiveWildcards, PlainNamesUpTo1019CharactersFit)
{
    std::string fits(1019, 'n');
    Names got = expand(fits.c_str());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], fits);
    EXPECT_EQ(do_wild_refused(), 0);

    std::string too_long(1020, 'n');
    EXPECT_TRUE(expand(too_long.c_str()).empty());
    EXPECT_EQ(do_wild_refused(), 1);
    EXPECT_EQ(captured, "error:  archive name longer than 1019 characters, skipped:\n  " + std::string(60, 'n') +
                            "...\n");
    // The next pattern is expanded normally.
    EXPECT_EQ(sorted(expand("*.zip")), (Names{"a.zip", "b.zip"}));
}

TEST_F(ArchiveWildcards, ExpandedNamesThatWouldNotFitAreSkipped)
{
    // A directory part of 4 * 201 = 804 characters: an entry of 200
    // characters fits (1004), one of 250 does not (1054).
    std::string deep;
    for (int i = 0; i < 4; ++i) {
        deep += std::string(200, static_cast<char>('p' + i)) + "/";
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    }
    std::string short_name = std::string(196, 's') + ".zip";
    std::string long_name = std::string(246, 'l') + ".zip";
    touch(deep + short_name);
    touch(deep + long_name);
    std::string pattern = deep + "*.zip";
    EXPECT_EQ(expand(pattern.c_str()), (Names{deep + short_name}));
    EXPECT_EQ(do_wild_refused(), 1);
    EXPECT_NE(captured.find("longer than 1019 characters"), std::string::npos);

    // When every fitting name is refused the pattern is not offered instead.
    captured.clear();
    std::string only_long = deep + "l*";
    EXPECT_TRUE(expand(only_long.c_str()).empty());
    EXPECT_EQ(do_wild_refused(), 1);
}

TEST(IsWild, UnescapedStarQuestionOrBracket)
{
    const struct {
        const char *s;
        int wild;
    } cases[] = {
        {"plain.zip", 0}, {"*.zip", 1}, {"a?.zip", 1}, {"[ab].zip", 1}, {"dir/*/x", 1},
        {"\\*.zip", 0},   {"a\\?", 0},  {"a\\[b", 0},  {"a\\\\*", 1},  {"ends\\", 0},
        {"", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(iswild(c.s), c.wild) << c.s;
}

}  // namespace
