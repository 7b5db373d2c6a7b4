// HTTP Digest authentication with server-issued, expiring nonces and
// counter checks (see digest.h).
#include "axhttp-host/digest.h"

#include <libsoup/soup.h>

#include <cstring>

namespace axhttp {

namespace {

std::string md5_hex(const std::string& text) {
  gchar* hex = g_compute_checksum_for_string(G_CHECKSUM_MD5, text.c_str(), text.size());
  std::string out = hex;
  g_free(hex);
  return out;
}

// Compares without stopping at the first difference, so the time taken does
// not tell how much of a guess was right.
bool same_text(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Whether the digest's "uri" names the request: its path, percent-decoded,
// is the request's (decoded) path, and its query the request's query.
bool same_target(const char* uri, const char* path, const char* query) {
  std::string text = uri;
  size_t mark = text.find('?');
  gchar* decoded = g_uri_unescape_string(text.substr(0, mark).c_str(), nullptr);
  bool same = decoded != nullptr && g_strcmp0(decoded, path) == 0 &&
              (mark == std::string::npos ? query == nullptr
                                         : query != nullptr && text.substr(mark + 1) == query);
  g_free(decoded);
  return same;
}

const char* param(GHashTable* params, const char* name) {
  return static_cast<const char*>(g_hash_table_lookup(params, name));
}

}  // namespace

// Takes a request counter once: higher than any seen, or one of the 63
// below the highest that has not been seen (a browser's parallel requests on
// one nonce arrive in any order). False for a counter seen before or older.
bool DigestGuard::take_counter(NonceState* state, guint64 counter) {
  if (counter > state->last_nc) {
    guint64 shift = counter - state->last_nc;
    state->seen = shift >= 64 ? 0 : state->seen << shift;
    state->seen |= 1;
    state->last_nc = counter;
    return true;
  }
  guint64 back = state->last_nc - counter;
  if (back >= 64 || (state->seen & (guint64{1} << back)) != 0) return false;
  state->seen |= guint64{1} << back;
  return true;
}

DigestGuard::DigestGuard(const std::string& realm, const std::map<std::string, std::string>& users)
    : realm_(realm), users_(users) {
  for (int i = 0; i < 8; ++i) {
    gchar* part = g_strdup_printf("%08x", g_random_int());
    secret_ += part;
    g_free(part);
  }
}

std::string DigestGuard::sign(const std::string& text) const {
  gchar* mac =
      g_compute_hmac_for_string(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(secret_.data()),
                                secret_.size(), text.c_str(), text.size());
  std::string out(mac, 32);  // 128 bits of the MAC are plenty
  g_free(mac);
  return out;
}

// A nonce is "<issue time, hex>.<counter, hex>.<MAC of both>".
bool DigestGuard::genuine(const std::string& nonce, gint64* issued_us) const {
  size_t last = nonce.rfind('.');
  if (last == std::string::npos || last == 0) return false;
  std::string body = nonce.substr(0, last);
  if (!same_text(sign(body), nonce.substr(last + 1))) return false;
  *issued_us = static_cast<gint64>(g_ascii_strtoull(body.c_str(), nullptr, 16));
  return true;
}

std::string DigestGuard::challenge(bool stale, gint64 now_us) {
  gchar* body =
      g_strdup_printf("%" G_GINT64_MODIFIER "x.%" G_GINT64_MODIFIER "x", now_us, ++counter_);
  std::string nonce = std::string(body) + "." + sign(body);
  g_free(body);
  while (nonce_order_.size() >= k_MaxNonces) {
    nonces_.erase(nonce_order_.front());
    nonce_order_.pop_front();
  }
  nonces_[nonce] = NonceState{now_us, 0, 0};
  nonce_order_.push_back(nonce);
  gchar* quoted_realm = g_strescape(realm_.c_str(), nullptr);
  gchar* value = g_strdup_printf("Digest realm=\"%s\", qop=\"auth\", algorithm=MD5, nonce=\"%s\"%s",
                                 quoted_realm, nonce.c_str(), stale ? ", stale=true" : "");
  std::string out = value;
  g_free(value);
  g_free(quoted_realm);
  return out;
}

DigestGuard::Verdict DigestGuard::check(const char* authorization, const char* method,
                                        const char* path, const char* query, gint64 now_us,
                                        std::string* why) {
  if (authorization == nullptr || g_ascii_strncasecmp(authorization, "Digest ", 7) != 0) {
    *why = "no digest credentials";
    return kNoCredentials;
  }
  GHashTable* params = soup_header_parse_param_list(authorization + 7);
  const char* user = param(params, "username");
  const char* realm = param(params, "realm");
  const char* nonce = param(params, "nonce");
  const char* uri = param(params, "uri");
  const char* response = param(params, "response");
  const char* qop = param(params, "qop");
  const char* nc = param(params, "nc");
  const char* cnonce = param(params, "cnonce");
  const char* algorithm = param(params, "algorithm");
  Verdict verdict = kRefused;
  gint64 issued_us = 0;
  char* nc_end = nullptr;
  guint64 counter = nc != nullptr ? g_ascii_strtoull(nc, &nc_end, 16) : 0;
  auto ha1 = user != nullptr ? users_.find(user) : users_.end();
  if (user == nullptr || realm == nullptr || nonce == nullptr || uri == nullptr ||
      response == nullptr || qop == nullptr || nc == nullptr || cnonce == nullptr) {
    *why = "incomplete digest credentials";
  } else if (strcmp(qop, "auth") != 0 ||
             (algorithm != nullptr && g_ascii_strcasecmp(algorithm, "MD5") != 0)) {
    *why = "unsupported qop or algorithm";
  } else if (realm_ != realm) {
    *why = "wrong realm";
  } else if (!same_target(uri, path, query)) {
    *why = "the digest names another request target";
  } else if (nc_end == nc || *nc_end != '\0' || counter == 0) {
    *why = "malformed nonce count";
  } else if (ha1 == users_.end()) {
    *why = "unknown user";
  } else {
    std::string ha2 = md5_hex(std::string(method) + ":" + uri);
    std::string expected =
        md5_hex(ha1->second + ":" + nonce + ":" + nc + ":" + cnonce + ":" + qop + ":" + ha2);
    gchar* lower = g_ascii_strdown(response, -1);
    bool right = same_text(expected, lower);
    g_free(lower);
    bool issued = genuine(nonce, &issued_us);
    auto state = nonces_.find(nonce);
    if (!right) {
      *why = issued ? "wrong password" : "a nonce this server did not issue";
    } else if (!issued) {
      // The right password on a nonce of another secret: one issued before
      // this process started. A stale challenge grants nothing; it lets the
      // client retry on a fresh nonce without asking its user again.
      *why = "a nonce from before a restart";
      verdict = kStale;
    } else if (state == nonces_.end() || now_us - state->second.issued_us > k_NonceLifetimeUs) {
      *why = "expired nonce";
      verdict = kStale;
    } else if (!take_counter(&state->second, counter)) {
      *why = "replayed request (nonce count seen before)";
    } else {
      verdict = kAccepted;
    }
  }
  g_hash_table_destroy(params);
  return verdict;
}

guint DigestGuard::record_failure(const std::string& peer, gint64 now_us) {
  const gint64 forget_us = 15 * 60 * G_USEC_PER_SEC;
  if (failures_.size() >= k_MaxPeers && failures_.find(peer) == failures_.end()) {
    // Drop the addresses whose failures are old; if none, the oldest one.
    auto oldest = failures_.begin();
    for (auto it = failures_.begin(); it != failures_.end();) {
      if (now_us - it->second.last_us > forget_us) {
        it = failures_.erase(it);
        continue;
      }
      if (it->second.last_us < oldest->second.last_us) oldest = it;
      ++it;
    }
    if (failures_.size() >= k_MaxPeers) failures_.erase(oldest);
  }
  Failures& f = failures_[peer];
  if (f.count > 0 && now_us - f.last_us > forget_us) f.count = 0;
  f.count = f.count < 16 ? f.count + 1 : f.count;
  f.last_us = now_us;
  guint delay = 250u << (f.count - 1 < 6 ? f.count - 1 : 6);
  return delay < 16000u ? delay : 16000u;
}

void DigestGuard::record_success(const std::string& peer) {
  failures_.erase(peer);
}

}  // namespace axhttp
