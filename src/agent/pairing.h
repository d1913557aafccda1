// Pairing with the network backend. StartPairing asks the backend for a
// pairing code and keeps it in "registration.json"; the operator confirms
// the code in the network; PollPairing then asks whether the confirmation
// came and, once it has, saves the credentials and adopts the resource
// policy the backend sent. Unpair forgets both.
//
// The local API's registration routes are the only callers; they turn a
// PairingError into an answer by its Kind. No lock: each call reads and
// replaces whole files (see state::SaveRegistration).
#pragma once

#include <expected>
#include <stop_token>
#include <string>

#include "backend/records.h"
#include "base/error.h"
#include "config/config.h"
#include "resources/resources.h"
#include "state/registration.h"
#include "storage/storage.h"
#include "sys/env.h"

namespace zavik::agent {

// Why a pairing step stopped; Cause's message is the whole text of the
// problem, except for kNotDeployed and kPolicyRejected, where it is the
// backend's error and the check's error.
struct PairingError {
  enum class Fault {
    kStorageNotReady,  // the main storage is not ready
    kNoRegistration,   // no pending registration to poll
    kLocal,            // a state file could not be read or written
    kNotDeployed,      // the backend has no registration API (it answered 404)
    kBackend,          // the backend failed or authorized without credentials
    kPolicyRejected,   // the backend's policy failed the check; credentials are saved
  };
  Fault Kind;
  Error Cause;
};

template <class T>
using PairingResult = std::expected<T, PairingError>;

// Starts a pairing: sends the backend the device identity (made when
// missing), the inventory at the main storage, the stored policy (the empty
// one when it cannot be read), the tool manifest and the container runtimes,
// then stores and returns the pending registration ("pending", expiring
// ExpiresIn seconds from env's clock; the configured RegisterURL when the
// backend names no verification URI). Nothing is stored on failure. The
// backend call ends early, failing with kBackend, once cancel is requested.
PairingResult<state::Registration> StartPairing(const config::Config& config,
                                                const std::string& version,
                                                const storage::Status& storage,
                                                const sys::Env& env, std::stop_token cancel);

// What a poll found.
struct PairingPoll {
  enum class Stage {
    kExpired,     // the registration expired; it is stored as "expired"
    kWaiting,     // not confirmed yet; Answer.Status is the backend's status
    kAuthorized,  // confirmed; Answer holds the credentials and the policy
  };
  Stage State;
  state::Registration Registration;
  backend::RegisterStatusResponse Answer;
};

// Asks the backend about the pending registration. Once it is authorized
// the credentials are saved, then the policy the backend sent, if any, is
// adopted after check (see resources::Adopt), and the registration is
// stored as "authorized". An expired registration is stored as "expired"
// without asking. A failed write of the registration's new status is not
// an error. The backend call ends early, failing with kBackend, once cancel
// is requested.
PairingResult<PairingPoll> PollPairing(const config::Config& config, const sys::Env& env,
                                       const resources::PolicyCheck& check,
                                       std::stop_token cancel);

// Clears the credentials, then the pending registration (whose failure is
// not an error).
Result<void> Unpair(const std::string& dataDir);

}  // namespace zavik::agent
