// zclrolloutint.h - what the Registry's rollout operations and the rollout driver share:
// a rollout request kept encrypted with the store's key, and the row updates both make.
//
//   std::string sealed, why;
//   if (sealRequest(request, &sealed, &why)) ...   // what ZCLROLLOUTSYSTEM.REQUEST holds
//   std::string plain;
//   openRequest(sealed, &plain, &why);
#ifndef ZCLROLLOUTINT_H
#define ZCLROLLOUTINT_H

#include <string>

#include "zclengine.h"

namespace zclsrv {
namespace detail {

// `request` encrypted with the store's key (CRY_Encrypt), and back.
bool sealRequest(const std::string &request, std::string *sealed, std::string *why);
bool openRequest(const std::string &sealed, std::string *request, std::string *why);

// Sets the rollout's state and reason, and the time it changed, in the caller's
// transaction.
bool setRolloutState(StoreEngine &engine, Rollout rollout, const std::string &state,
                     const std::string &reason, std::string *why);

}  // namespace detail
}  // namespace zclsrv

#endif
