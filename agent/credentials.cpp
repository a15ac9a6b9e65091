// credentials.cpp - what proves an agent to zcl-server (agent.h): its key pair, the sealed
// enrollment token and the signed credential of a check-in. Shared by zcl-agent and
// bench/agent_load (library zclagentwire).
//
//   const zclagent::SignKeys keys = zclagent::newSignKeys();
//   std::string sealed = zclagent::sealedToken(serverKeyBytes, token);
//   std::string authorization = zclagent::checkInCredential(keys.signSecret, body);
#include <sodium.h>

#include "agent.h"

namespace zclagent {

SignKeys newSignKeys() {
    unsigned char signPublic[crypto_sign_PUBLICKEYBYTES], signSecret[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(signPublic, signSecret);
    SignKeys keys{base64(std::string(reinterpret_cast<char *>(signPublic), sizeof signPublic)),
                  base64(std::string(reinterpret_cast<char *>(signSecret), sizeof signSecret))};
    sodium_memzero(signSecret, sizeof signSecret);
    return keys;
}

std::string sealedToken(const std::string &serverKey, const std::string &token) {
    std::string sealed(crypto_box_SEALBYTES + token.size(), '\0');
    crypto_box_seal(reinterpret_cast<unsigned char *>(&sealed[0]),
                    reinterpret_cast<const unsigned char *>(token.data()), token.size(),
                    reinterpret_cast<const unsigned char *>(serverKey.data()));
    return base64(sealed);
}

std::string checkInCredential(const std::string &signSecret, const std::string &body) {
    std::string secret;
    unbase64(signSecret, &secret);
    const std::string text = "POST /agent/checkin\n" + body;
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char *>(text.data()),
                         text.size(), reinterpret_cast<const unsigned char *>(secret.data()));
    sodium_memzero(&secret[0], secret.size());
    return "Bearer zcla1." +
           base64(std::string(reinterpret_cast<const char *>(signature), sizeof signature));
}

}  // namespace zclagent
