// kpx::FetchSuites: suites fetched in order into their own pointers; the
// first missing one ends the fetch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kpx/suite_fetch.h"

namespace {

struct Alpha {};
struct Beta {};
struct Gamma {};
Alpha g_alpha_table;
Beta g_beta_table;
Gamma g_gamma_table;

std::vector<std::string> g_asked;
std::string g_missing;

void* host_suite(const char* name) {
    g_asked.emplace_back(name);
    if (g_missing == name) return nullptr;
    if (g_asked.back() == "Alpha") return &g_alpha_table;
    if (g_asked.back() == "Beta") return &g_beta_table;
    if (g_asked.back() == "Gamma") return &g_gamma_table;
    return nullptr;
}

TEST(SuiteFetch, AsksInOrderAndStopsAtTheFirstMissingSuite) {
    struct Case {
        const char* missing;
        bool found;
        std::vector<std::string> asked;
        bool alpha, beta, gamma;  // which pointers were filled
    } cases[] = {
        {"", true, {"Alpha", "Beta", "Gamma"}, true, true, true},
        {"Alpha", false, {"Alpha"}, false, false, false},
        {"Beta", false, {"Alpha", "Beta"}, true, false, false},
        {"Gamma", false, {"Alpha", "Beta", "Gamma"}, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.missing);
        g_asked.clear();
        g_missing = c.missing;
        KpxInformation info{};
        info.get_suite = host_suite;
        Alpha* alpha = nullptr;
        Beta* beta = nullptr;
        Gamma* gamma = nullptr;
        EXPECT_EQ(kpx::FetchSuites(&info, kpx::Suite("Alpha", alpha), kpx::Suite("Beta", beta),
                                   kpx::Suite("Gamma", gamma)),
                  c.found);
        EXPECT_EQ(g_asked, c.asked);
        EXPECT_EQ(alpha, c.alpha ? &g_alpha_table : nullptr);
        EXPECT_EQ(beta, c.beta ? &g_beta_table : nullptr);
        EXPECT_EQ(gamma, c.gamma ? &g_gamma_table : nullptr);
    }
}

TEST(SuiteFetch, FindsNothingWithoutTheHostsLookUp) {
    KpxInformation info{};
    Alpha* alpha = nullptr;
    EXPECT_FALSE(kpx::FetchSuites(&info, kpx::Suite("Alpha", alpha)));
    EXPECT_FALSE(kpx::FetchSuites(nullptr, kpx::Suite("Alpha", alpha)));
    EXPECT_EQ(alpha, nullptr);
}

}  // namespace
