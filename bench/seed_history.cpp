// seed_history.cpp - fills a store for scripts/bench's history rows: one system and
// COUNT configuration versions of it, each of three entries, through the store's own
// interface (QAR_KEYFILE names the key, created with the store).
//
//   seed_history STORE NODE COUNT
#include <cstdio>
#include <cstdlib>
#include <string>

#include "zclserver.h"

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: seed_history STORE NODE COUNT\n");
        return 2;
    }
    const std::string node = argv[2];
    std::string why;
    auto store = zclsrv::Store::open(argv[1], "bench", &why);
    if (!store ||
        !store->addSystem({node, "UD", "ip:#10.0.0.1<NM>h1</NM>", "Y", "06.30", "", ""}, &why)) {
        std::fprintf(stderr, "seed_history: %s\n", why.c_str());
        return 1;
    }
    for (long i = 0, count = std::atol(argv[3]); i < count; ++i) {
        zclsrv::ConfigVersion version;
        version.user = "bench";
        version.kind = "stream";
        version.entries = {{"prod", "DB", "Port", std::to_string(5000 + i)},
                           {"prod", "DB", "Host", "db" + std::to_string(i)},
                           {"prod", "LOG", "Level", "info"}};
        if (!store->addConfigVersion(node, &version, &why)) {
            std::fprintf(stderr, "seed_history: %s\n", why.c_str());
            return 1;
        }
    }
    return 0;
}
