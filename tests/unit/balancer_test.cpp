// The domain rules and the per-DC order of the Cloudflare-proxy balancer.
#include "balancer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace quillmoor {
namespace {

// The six DCs expected to hold a stored first domain once a list is loaded; DC 7, used further
// down, is not among them.
const std::vector<int> FIRST_DOMAIN_DCS = {1, 2, 3, 4, 5, 203};

// An entry of nothing but ".com" unscrambles to the suffix alone.
std::string suffix() {
    // Asking dd itself keeps the expectations in these tests independent of what the suffix
    // spells.
    return dd(".com");
}

// Takes its argument by value, so the caller's list keeps its order. Comparing sorted lists checks
// for the same names with the same counts while ignoring a random order.
std::vector<std::string> sorted(std::vector<std::string> names) {
    std::ranges::sort(names);
    return names;
}

TEST(Unscramble, Entries) {
    // The shift is the number of letters before the ending: "bcd" has 3, so b, c and d become y, z
    // and a. In "b1-c.d.com" the digit, hyphen and dot do not count, which again leaves 3.
    const std::pair<std::string, std::string> cases[] = {
        {"bcd.com", "yza" + suffix()},        // the letters move back by their count
        {"abc.com", "xyz" + suffix()},        // from a back round to z
        {"BcD.com", "YzA" + suffix()},        // upper case stays within A-Z
        {"b1-c.d.com", "y1-z.a" + suffix()},  // digits, hyphens and dots keep their place
        {"a.org", "a.org"},                   // not scrambled
        {"abc.COM", "abc.COM"},               // the ending is case-sensitive
        {"", ""},
    };
    for (const auto& [entry, plain] : cases) EXPECT_EQ(dd(entry), plain) << entry;
}

// Once a name has more letters than the alphabet the count has to be reduced: 27 modulo 26 is 1,
// so b becomes a.
TEST(Unscramble, ShiftTakesTheCountModulo26) {
    const std::string body(27, 'b');  // 27 letters move back by one
    EXPECT_EQ(dd(body + ".com"), std::string(27, 'a') + suffix());
}

TEST(DefaultDomains, TwentyDistinctValidNames) {
    // An empty suffix would satisfy ends_with for any name, so the loop below proves something
    // only if this holds.
    EXPECT_FALSE(suffix().empty());
    EXPECT_EQ(CFPROXY_DEFAULT_DOMAINS.size(), 20u);
    // A set drops repeats, so it keeps all 20 only when no two names are equal.
    EXPECT_EQ(std::set(CFPROXY_DEFAULT_DOMAINS.begin(), CFPROXY_DEFAULT_DOMAINS.end()).size(), 20u);
    for (const std::string& domain : CFPROXY_DEFAULT_DOMAINS) {
        EXPECT_TRUE(is_valid_domain(domain)) << domain;
        EXPECT_TRUE(domain.ends_with(suffix())) << domain;
    }
}

// Four labels of at most 63 characters, `length` characters in all.
std::string name_of_length(std::size_t length) {
    const std::string label(63, 'a');
    // Three labels with their dots take 3 * 64 = 192 characters and the last label fills the rest:
    // 61 for a length of 253, 62 for 254. The length has to exceed 192; below that the unsigned
    // subtraction wraps.
    return label + "." + label + "." + label + "." + std::string(length - 3 * 64, 'b');
}

TEST(DomainValidity, Names) {
    // Several pairs sit on both sides of a limit: labels of 63 and 64 characters in first and in
    // last place, and top-level labels of one and two characters.
    const std::pair<std::string, bool> cases[] = {
        {"a.bc", true},
        {"sub.a-b.example", true},
        {"x1.b2c", true},
        {"bücher.de", true},  // letters of any script
        {"пример.рф", true},
        {"a.b", false},   // top-level label of one character
        {"a.12", false},  // no letter in the top-level label
        {"localhost", false},
        {"-a.bc", false},
        {"a-.bc", false},
        {"a..bc", false},
        {"a_b.cd", false},
        {".a.bc", false},
        {"a.bc.", false},
        {"a b.cd", false},
        {"", false},
        {std::string(63, 'a') + ".bc", true},
        {std::string(64, 'a') + ".bc", false},
        {"a." + std::string(63, 'b'), true},
        {"a." + std::string(64, 'b'), false},
    };
    for (const auto& [name, valid] : cases) EXPECT_EQ(is_valid_domain(name), valid) << name;
}

// The labels of both names stay within 63 characters, so the total length alone decides.
TEST(DomainValidity, WholeNameLength) {
    const std::string longest = name_of_length(253);
    ASSERT_EQ(longest.size(), 253u);
    EXPECT_TRUE(is_valid_domain(longest));
    EXPECT_FALSE(is_valid_domain(name_of_length(254)));
}

TEST(NormalizeDomainPool, StripsLowersDropsInvalidAndRepeats) {
    // Four of the eight entries survive, in order of first appearance. The two spellings of
    // alpha.example are equal once stripped and lowered, one gamma.example remains of two entries,
    // and lowering reaches letters outside ASCII.
    const std::vector<std::string> downloaded = {
        "  Alpha.Example\t", "bad_name.example", "beta.example", "ALPHA.example",
        "#gamma.example",    "Gamma.Example",    "BÜCHER.DE",    "",
    };
    EXPECT_EQ(
        normalize_domain_pool(downloaded),
        (std::vector<std::string>{"alpha.example", "beta.example", "gamma.example", "bücher.de"}));
}

class BalancerTest : public testing::Test {
protected:
    // Both lists are in alphabetical order, so a sorted result can be compared with them directly.
    const std::vector<std::string> three = {"a.bc", "d.ef", "g.hi"};
    const std::vector<std::string> four = {"a.bc", "d.ef", "g.hi", "j.kl"};
    Balancer balancer_;
};

TEST_F(BalancerTest, EmptyUntilAListIsLoaded) {
    EXPECT_TRUE(balancer_.domains().empty());
    EXPECT_TRUE(balancer_.get_domains_for_dc(2).empty());
}

TEST_F(BalancerTest, LoadedListGivesEverySixDcAFirstDomainFromIt) {
    balancer_.update_domains_list(three);
    EXPECT_EQ(balancer_.domains(), three);
    for (const int dc : FIRST_DOMAIN_DCS) {
        const auto order = balancer_.get_domains_for_dc(dc);
        // The first domain is moved to the front, not added: the sequence holds the names of the
        // list and no more.
        EXPECT_EQ(sorted(order), sorted(three)) << dc;
        // The first domain is stored: it leads every sequence of the DC.
        for (int i = 0; i < 10; ++i) EXPECT_EQ(balancer_.get_domains_for_dc(dc)[0], order[0]);
    }
}

TEST_F(BalancerTest, FirstDomainsAreDrawnAtRandom) {
    std::set<std::string> drawn;
    for (int i = 0; i < 60; ++i) {
        // Switching between three and four names makes each load a different list, which forces a
        // new draw; loading the same names again would keep the stored ones. With an even draw, 60
        // rounds giving one name are practically impossible.
        balancer_.update_domains_list(i % 2 ? three : four);
        drawn.insert(balancer_.get_domains_for_dc(1)[0]);
    }
    EXPECT_GT(drawn.size(), 1u);
}

TEST_F(BalancerTest, SameNamesInAnotherOrderKeepFirstDomains) {
    balancer_.update_domains_list(three);
    // This name is in no loaded list, so finding it in front later proves that the stored value
    // was kept and not drawn again.
    for (const int dc : FIRST_DOMAIN_DCS) balancer_.update_domain_for_dc(dc, "mine.example");
    balancer_.update_domains_list({"g.hi", "a.bc", "d.ef"});
    // The list also keeps its earlier order: a reload with the same names changes nothing.
    EXPECT_EQ(balancer_.domains(), three);
    for (const int dc : FIRST_DOMAIN_DCS)
        EXPECT_EQ(balancer_.get_domains_for_dc(dc)[0], "mine.example") << dc;
}

TEST_F(BalancerTest, OneNameMoreDrawsNewFirstDomains) {
    balancer_.update_domains_list(three);
    for (const int dc : FIRST_DOMAIN_DCS) balancer_.update_domain_for_dc(dc, "mine.example");
    balancer_.update_domains_list(four);
    // A list with one more name replaces the old one, and the first domains are drawn again: a
    // kept "mine.example" would lead each sequence and make it five names long.
    EXPECT_EQ(balancer_.domains(), four);
    for (const int dc : FIRST_DOMAIN_DCS)
        EXPECT_EQ(sorted(balancer_.get_domains_for_dc(dc)), sorted(four)) << dc;
}

// Both lists have three entries and the same two distinct names, but a.bc is double in one and
// d.ef in the other. A comparison by size or by set would take them for equal and keep the old
// first domains.
TEST_F(BalancerTest, RepeatedNameCountsForTheMultiset) {
    balancer_.update_domains_list({"a.bc", "a.bc", "d.ef"});
    for (const int dc : FIRST_DOMAIN_DCS) balancer_.update_domain_for_dc(dc, "mine.example");
    balancer_.update_domains_list({"a.bc", "d.ef", "d.ef"});
    EXPECT_EQ(balancer_.domains(), (std::vector<std::string>{"a.bc", "d.ef", "d.ef"}));
    EXPECT_NE(balancer_.get_domains_for_dc(1)[0], "mine.example");
}

TEST_F(BalancerTest, FirstDomainLeadsAndIsNotRepeated) {
    balancer_.update_domains_list(three);
    balancer_.update_domain_for_dc(2, "d.ef");
    std::set<std::vector<std::string>> orders;
    for (int i = 0; i < 64; ++i) {
        const auto order = balancer_.get_domains_for_dc(2);
        ASSERT_EQ(order.size(), 3u);
        EXPECT_EQ(order[0], "d.ef");
        EXPECT_EQ(sorted({order[1], order[2]}), (std::vector<std::string>{"a.bc", "g.hi"}));
        orders.insert(order);
    }
    // The two names behind the first have 2 orders. With an even shuffle, 64 calls miss one of
    // them with a chance of 1 in 2^63.
    EXPECT_EQ(orders.size(), 2u);
}

TEST_F(BalancerTest, DcWithoutFirstDomainGetsTheShuffledList) {
    balancer_.update_domains_list(three);
    std::set<std::vector<std::string>> orders;
    for (int i = 0; i < 200; ++i) {
        const auto order = balancer_.get_domains_for_dc(7);
        EXPECT_EQ(sorted(order), three);
        orders.insert(order);
    }
    // Three names have 3! = 6 orders; with an even shuffle the chance that 200 calls miss one is
    // below 1 in 10^15.
    EXPECT_EQ(orders.size(), 6u);
}

TEST_F(BalancerTest, FirstDomainOutsideTheListLeadsTheWholeList) {
    balancer_.update_domains_list(three);
    balancer_.update_domain_for_dc(3, "other.example");
    const auto order = balancer_.get_domains_for_dc(3);
    // The stored name is not in the list, so nothing is taken out of it: 1 + 3 = 4.
    ASSERT_EQ(order.size(), 4u);
    EXPECT_EQ(order[0], "other.example");
    EXPECT_EQ(sorted({order.begin() + 1, order.end()}), three);
}

TEST_F(BalancerTest, SettingAFirstDomainReportsAChange) {
    EXPECT_TRUE(balancer_.update_domain_for_dc(2, "x.example"));
    EXPECT_FALSE(balancer_.update_domain_for_dc(2, "x.example"));
    EXPECT_TRUE(balancer_.update_domain_for_dc(2, "y.example"));
    // No list was loaded here, so the sequence is the stored name alone, and the later name has
    // replaced the earlier.
    EXPECT_EQ(balancer_.get_domains_for_dc(2), (std::vector<std::string>{"y.example"}));
}

}  // namespace
}  // namespace quillmoor
