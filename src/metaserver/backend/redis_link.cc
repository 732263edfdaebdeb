/*
 * Opens a connection to Redis or a Sentinel, and puts the failure of one into words. OpenRedisLink
 * builds the link in a local variable: it connects directly or through a TLS relay, sets the time
 * limit, logs in when there is a password, and only then moves the link to the caller. A failure
 * on the way returns -EAGAIN with a reason and leaves *out as it was, while the local link closes
 * what it had opened.
 */
#include "metaserver/backend/redis_link.h"

#include <errno.h>
#include <string.h>
#include <sys/time.h>

#include <vector>

#include "common/owners.h"

namespace zelkfs {

namespace {

// tv_usec must stay below a million, so whole seconds are split off: 2500 ms becomes 2 s and
// 500000 us.
timeval to_timeval(std::chrono::milliseconds d) {
  timeval tv;
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

// `text` with every occurrence of `secret` masked: Redis does not repeat a
// password in its errors, but a message that reaches the log must not hold
// one whatever a server answers.
std::string masked(std::string text, const std::string& secret) {
  // find() matches an empty string at every position, so the loop would insert masks without end.
  if (secret.empty()) return text;
  // The search resumes past the three characters of the mask; otherwise a secret of "*" would be
  // found in its own mask again and again.
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
    text.replace(at, secret.size(), "***");
  }
  return text;
}

}  // namespace

std::string RedisLink::Failure() const {
  if (relay != nullptr) {
    const std::string tls = relay->Failure();
    if (!tls.empty()) return "TLS connection ended: " + tls;
  }
  if (ctx == nullptr) return "not connected";
  // hiredis reports a time limit that passed as the error of EAGAIN.
  if (ctx->err == REDIS_ERR_IO && strcmp(ctx->errstr, strerror(EAGAIN)) == 0) {
    return "no answer in time";
  }
  return ctx->errstr;
}

int OpenRedisLink(const std::string& host, int port, const RedisLogin& login, const TlsClient* tls,
                  std::chrono::milliseconds limit, RedisLink* out, std::string* why,
                  int* connect_error) {
  if (connect_error != nullptr) *connect_error = 0;
  RedisLink link;
  if (tls == nullptr) {
    link.ctx.reset(redisConnectWithTimeout(host.c_str(), port, to_timeval(limit)));
    if (link.ctx == nullptr) {
      *why = strerror(errno);
      return -EAGAIN;
    }
    if (link.ctx->err != 0) {
      *why = link.ctx->errstr;
      if (connect_error != nullptr) *connect_error = link.ctx->err;
      return -EAGAIN;
    }
  } else {
    UniqueFd fd;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    if (TlsRelay::Open(*tls, host, port, deadline, &link.relay, &fd, why) != 0) return -EAGAIN;
    link.ctx.reset(redisConnectFd(fd.get()));
    // Until the context exists, `fd` still owns the descriptor and closes it on this return.
    if (link.ctx == nullptr) {
      *why = "out of memory";
      return -EAGAIN;
    }
    (void)fd.Release();  // the context owns it now
  }
  if (redisSetTimeout(link.get(), to_timeval(limit)) != REDIS_OK) {
    *why = link.Failure();
    return -EAGAIN;
  }

  if (!login.password.empty()) {
    std::vector<const char*> argv = {"AUTH"};
    // Runs in step with argv. Passing lengths lets a user or password hold spaces or zero bytes.
    std::vector<size_t> lens = {4};
    if (!login.user.empty()) {
      argv.push_back(login.user.data());
      lens.push_back(login.user.size());
    }
    argv.push_back(login.password.data());
    lens.push_back(login.password.size());
    ReplyPtr reply(static_cast<redisReply*>(
        redisCommandArgv(link.get(), static_cast<int>(argv.size()), argv.data(), lens.data())));
    const std::string as = login.user.empty() ? "" : " as user " + login.user;
    if (reply == nullptr) {
      *why = "connection lost while logging in" + as + ": " + link.Failure();
      return -EAGAIN;
    }
    if (reply->type == REDIS_REPLY_ERROR) {
      *why =
          "login" + as + " refused: " + masked(std::string(reply->str, reply->len), login.password);
      return -EAGAIN;
    }
    if (reply->type != REDIS_REPLY_STATUS) {
      *why = "unexpected answer to AUTH" + as;
      return -EAGAIN;
    }
  }
  *out = std::move(link);
  return 0;
}

}  // namespace zelkfs
