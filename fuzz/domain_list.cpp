// The downloaded Cloudflare domain list: parsed and unscrambled
// (parse_domain_list, dd), cleaned (normalize_domain_pool), loaded into a
// balancer and handed out per DC, as a refresh does with a download's body.
#include "fuzz_support.hpp"

#include "balancer.hpp"

#include <algorithm>

using namespace quillmoor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body = fuzz::as_text({data, size});

    const std::vector<std::string> entries = parse_domain_list(body);
    const std::vector<std::string> pool = normalize_domain_pool(entries);
    FUZZ_CHECK(pool.size() <= entries.size());
    for (const std::string& domain : pool) {
        FUZZ_CHECK(is_valid_domain(domain));
        FUZZ_CHECK(std::count(pool.begin(), pool.end(), domain) == 1);
    }

    const std::string whole(body);
    const std::string unscrambled = dd(whole);
    if (!whole.ends_with(".com")) FUZZ_CHECK(unscrambled == whole);
    is_valid_domain(whole);

    if (!pool.empty()) {
        Balancer balancer;
        balancer.update_domains_list(pool);
        balancer.update_domain_for_dc(7, pool.back());
        for (const int dc : {2, 7, 99}) {
            std::vector<std::string> order = balancer.get_domains_for_dc(dc);
            std::vector<std::string> expected = pool;
            std::sort(order.begin(), order.end());
            std::sort(expected.begin(), expected.end());
            FUZZ_CHECK(order == expected);
        }
    }
    return 0;
}
