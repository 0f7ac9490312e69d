#include "http/access_log.h"

namespace lodestash::http {

Handler WithAccessLog(Handler next, AccessLogFunc log) {
  return [next = std::move(next), log = std::move(log)](const util::Context& ctx, ResponseWriter& w,
                                                        Request& r) {
    auto start = util::Clock::now();
    StatusCapturingWriter sw(w);
    next(ctx, sw, r);
    log(r, sw.Status(), util::Clock::now() - start);
  };
}

}  // namespace lodestash::http
