// HTTP Digest authentication (RFC 7616 with qop "auth" and MD5, as browsers,
// curl and libsoup speak it) for the host HTTP server, kept apart from the
// libsoup glue so that it is easy to test.
//
// Nonces are issued by this server only: each carries its time of issue and
// an HMAC under a secret of this process, so a nonce made up by a client is
// never accepted (with the right password it is only told "stale", as the
// nonces issued before a restart are). An issued nonce lives for a limited time (then a correct
// answer is told "stale", and the client retries with a fresh nonce without asking the user again);
// each request counter (nc) of a nonce is taken once: a request whose counter was seen before, or
// lies more than 63 below the highest, is a replay and refused (counters may arrive out of order
// when a browser sends requests on one nonce in parallel).
//
// Wrong answers are counted per client address; each costs a growing delay
// before the refusal goes out (the server pauses the message, it never blocks
// the main loop), which limits guessing to a few tries a minute.
#pragma once

#include <glib.h>

#include <deque>
#include <map>
#include <string>

namespace axhttp {

class DigestGuard {
 public:
  enum Verdict {
    kAccepted,       // right answer on a live nonce with a new counter
    kNoCredentials,  // no Digest Authorization header: challenge, no penalty
    kStale,          // right answer on an expired nonce, or on one issued before this
                     // process (a restart): challenge with stale=true
    kRefused,        // wrong password, unknown user, forged nonce, replay, malformed
  };

  // `users`: user -> HA1 (MD5 of "user:realm:password", lower-case hex).
  DigestGuard(const std::string& realm, const std::map<std::string, std::string>& users);

  // The WWW-Authenticate value of a fresh challenge (a newly issued nonce).
  std::string challenge(bool stale, gint64 now_us);

  // Checks an Authorization header value (may be null) of a request with
  // `method` whose request target has the percent-decoded `path` and the
  // `query` (null: none).
  Verdict check(const char* authorization, const char* method, const char* path, const char* query,
                gint64 now_us, std::string* why);

  // Delay before a refusal is answered to `peer`, after counting this
  // failure: 0.25 s doubling per failure up to 16 s; forgotten after 15
  // minutes without a failure, and reset by an accepted request.
  guint record_failure(const std::string& peer, gint64 now_us);
  void record_success(const std::string& peer);

  static constexpr gint64 k_NonceLifetimeUs = 300 * G_USEC_PER_SEC;
  static constexpr size_t k_MaxNonces = 4096;
  static constexpr size_t k_MaxPeers = 4096;

 private:
  struct NonceState {
    gint64 issued_us;
    guint64 last_nc;  // the highest counter taken
    guint64 seen;     // bit i: counter last_nc - i was taken
  };
  static bool take_counter(NonceState* state, guint64 counter);
  struct Failures {
    guint count;
    gint64 last_us;
  };
  std::string sign(const std::string& text) const;
  bool genuine(const std::string& nonce, gint64* issued_us) const;

  std::string realm_;
  std::map<std::string, std::string> users_;
  std::string secret_;
  guint64 counter_ = 0;
  std::map<std::string, NonceState> nonces_;
  std::deque<std::string> nonce_order_;  // oldest issued first
  std::map<std::string, Failures> failures_;
};

}  // namespace axhttp
