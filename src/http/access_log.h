// Access logging: wraps a handler so that, after it returns, a callback gets
// the request, the status it wrote (200 when it never set one) and the time
// it took. The status is captured by StatusCapturingWriter, which forwards
// everything to the real writer and only remembers the status code.
#pragma once

#include <functional>

#include "http/request.h"
#include "util/context.h"

namespace lodestash::http {

class StatusCapturingWriter : public ResponseWriter {
 public:
  explicit StatusCapturingWriter(ResponseWriter& inner) : inner_(inner) {}
  void SetHeader(std::string_view name, std::string value) override {
    inner_.SetHeader(name, std::move(value));
  }
  std::string GetHeader(std::string_view name) const override { return inner_.GetHeader(name); }
  void WriteHeader(int status) override {
    if (!wrote_) {
      wrote_ = true;
      status_ = status;
    }
    inner_.WriteHeader(status);
  }
  util::Status Write(std::string_view data) override {
    if (!wrote_) WriteHeader(200);
    return inner_.Write(data);
  }
  util::Status Flush() override {
    if (!wrote_) WriteHeader(200);
    return inner_.Flush();
  }
  int Status() const { return status_; }

 private:
  ResponseWriter& inner_;
  bool wrote_ = false;
  int status_ = 200;
};

using AccessLogFunc = std::function<void(const Request& r, int status, util::Duration elapsed)>;

Handler WithAccessLog(Handler next, AccessLogFunc log);

}  // namespace lodestash::http
