// The web UI's file routes against a real network on loopback: a center
// (ledger on disk) with an official provider on its roster and two peer
// providers. Files go in through real multipart requests and come back
// through download and view; a box set up again from its recovery phrase on
// a fresh data directory gets its space back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/loopback_net.h"
#include "util/testing/eventually.h"
#include "util/testing/log_lines.h"
#include "util/testing/temp_dir.h"
#include "webui/testing/ui_server.h"

namespace lodestash::webui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using client::testing::LoopbackNet;
using testing::Answer;
using ::testing::HasSubstr;
using testing::TestUI;
using util::testing::LogLines;
using util::testing::TempDir;

constexpr size_t kMiB = size_t{1} << 20;
constexpr const char* kBoundary = "----lodestash-test-7d2a";

std::string pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u ^ seed;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// One form part: a field, or a file when fileName is set.
struct Part {
  std::string name, fileName, content;
};

std::string form(const std::vector<Part>& parts) {
  std::string body;
  for (const Part& p : parts) {
    body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name +
            "\"";
    if (!p.fileName.empty()) {
      body += "; filename=\"" + p.fileName + "\"\r\nContent-Type: application/octet-stream";
    }
    body += "\r\n\r\n" + p.content + "\r\n";
  }
  return body + "--" + kBoundary + "--\r\n";
}

class WebUINetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto net = LoopbackNet::Start(tmp_.path() / "net", {});
    ASSERT_TRUE(net.ok()) << net.error().Message();
    net_ = std::move(*net);
  }

  // A box on the net's center, set up through the UI, connected to the
  // peer providers (the official one it finds through the center).
  std::unique_ptr<TestUI> newBox(const std::string& name) {
    auto ui =
        std::make_unique<TestUI>(tmp_.path() / name, net_->center->URL(), Options{}, log_.Log());
    return ui;
  }
  void connectPeers(TestUI& ui) {
    auto n = ui.server().currentNode();
    ASSERT_NE(n, nullptr);
    for (auto& p : net_->peers) {
      ASSERT_TRUE(client::testing::ConnectHosts(n->Host(), *p.host).ok());
    }
  }

  Answer upload(TestUI& ui, const std::vector<Part>& parts) {
    return ui.Send("POST", "/api/space/upload", form(parts),
                   {{"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}});
  }

  std::vector<std::string> notDebug() const {
    std::vector<std::string> out;
    for (const auto& l : log_.All()) {
      if (!l.starts_with("DEBUG")) out.push_back(l);
    }
    return out;
  }

  TempDir tmp_{"webui-net-"};
  LogLines log_;
  std::unique_ptr<LoopbackNet> net_;
};

TEST_F(WebUINetTest, UploadDownloadViewAndDelete) {
  auto ui = newBox("box");
  Answer init = ui->Post("/api/init", R"({"passphrase":"correct horse"})");
  ASSERT_EQ(init.status, 200) << init.body;
  ASSERT_NO_FATAL_FAILURE(connectPeers(*ui));

  // Three chunks and a short last one; the target path comes first.
  const std::string data = pattern(3 * kMiB + 1234, 1);
  Answer up = upload(*ui, {{"path", "", "docs\\say \"hi\".bin"}, {"file", "x.bin", data}});
  ASSERT_EQ(up.status, 200) << up.body << ::testing::PrintToString(log_.All());
  EXPECT_EQ(up.json.value("path", ""), "docs/say \"hi\".bin");
  EXPECT_EQ(up.json.value("size", int64_t{0}), static_cast<int64_t>(data.size()));
  const std::string q = "?path=docs/say%20%22hi%22.bin";

  Answer down = ui->Get("/api/files/download" + q);
  ASSERT_EQ(down.status, 200);
  EXPECT_TRUE(down.body == data) << "downloaded bytes differ";
  EXPECT_EQ(down.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(down.Header("Content-Disposition"), R"(attachment; filename="say \"hi\".bin")");
  Answer head = ui->Send("HEAD", "/api/files/download" + q);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(data.size()));

  // Byte ranges of the view route.
  const size_t last = data.size() - 1;
  struct Range {
    const char* name;
    std::string header;
    int status;
    std::string body;  // empty: checked below
  } ranges[] = {
      {"first byte", "bytes=0-0", 206, data.substr(0, 1)},
      {"last byte", "bytes=-1", 206, data.substr(last, 1)},
      {"across a chunk border", fmt::format("bytes={}-{}", kMiB - 2, kMiB + 1), 206,
       data.substr(kMiB - 2, 4)},
      {"unsatisfiable", fmt::format("bytes={}-", data.size()), 416, ""},
  };
  for (const Range& r : ranges) {
    SCOPED_TRACE(r.name);
    Answer a = ui->Send("GET", "/api/files/view" + q, "", {{"Range", r.header}});
    EXPECT_EQ(a.status, r.status);
    if (r.status == 206) {
      EXPECT_TRUE(a.body == r.body);
      EXPECT_EQ(a.Header("Content-Type"), "application/octet-stream");  // sniffed
    } else {
      EXPECT_EQ(a.Header("Content-Range"), fmt::format("bytes */{}", data.size()));
    }
  }
  Answer two =
      ui->Send("GET", "/api/files/view" + q, "", {{"Range", fmt::format("bytes=0-1,{}-", last)}});
  EXPECT_EQ(two.status, 206);
  EXPECT_THAT(two.Header("Content-Type"), ::testing::StartsWith("multipart/byteranges; boundary="));
  for (auto [from, to] : {std::pair<size_t, size_t>{0, 1}, {last, last}}) {
    EXPECT_THAT(two.body, HasSubstr(fmt::format("Content-Range: bytes {}-{}/{}\r\nContent-Type: "
                                                "application/octet-stream\r\n\r\n",
                                                from, to, data.size()) +
                                    data.substr(from, to - from + 1) + "\r\n"));
  }
  Answer whole = ui->Send("HEAD", "/api/files/view" + q);
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body.empty());
  EXPECT_EQ(whole.Header("Content-Length"), std::to_string(data.size()));
  EXPECT_EQ(whole.Header("Accept-Ranges"), "bytes");
  EXPECT_EQ(whole.Header("Last-Modified"), "");

  // A path part after the file does not count; one that climbs out of the
  // space is brought back in. A page is shown only in a sandbox.
  const std::string page = "<html><script>fetch('/api/lock',{method:'POST'})</script></html>";
  ASSERT_EQ(upload(*ui, {{"file", "C:\\Users\\me\\page.html", page}, {"path", "", "elsewhere"}})
                .json.value("path", ""),
            "page.html");
  ASSERT_EQ(
      upload(*ui, {{"path", "", "../secret.txt"}, {"file", "a", "s3cret"}}).json.value("path", ""),
      "secret.txt");
  Answer shown = ui->Get("/api/files/view?path=page.html");
  EXPECT_EQ(shown.body, page);
  EXPECT_EQ(shown.Header("Content-Type"), "text/html; charset=utf-8");
  // The page frames documents it shows: its own origin, and only that, may.
  EXPECT_EQ(shown.Header("Content-Security-Policy"), "sandbox; frame-ancestors 'self'");
  EXPECT_EQ(shown.Header("X-Frame-Options"), "SAMEORIGIN");
  EXPECT_EQ(shown.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(ui->Get("/api/files/view?path=secret.txt").Header("Content-Security-Policy"),
            "frame-ancestors 'self'");

  Answer files = ui->Get("/api/status");
  ASSERT_TRUE(files.json["files"].is_array()) << files.body;
  EXPECT_EQ(files.json["files"].size(), 3u);

  EXPECT_EQ(ui->Post("/api/files/delete", R"({"path":"secret.txt"})").body, "{\"ok\":true}\n");
  EXPECT_EQ(ui->Post("/api/files/delete", R"({"path":"docs","is_folder":true})").body,
            "{\"deleted\":1}\n");
  EXPECT_EQ(ui->Get("/api/files/download" + q).status, 404);
  EXPECT_EQ(ui->Get("/api/status").json["files"].size(), 1u);
}

TEST_F(WebUINetTest, RecoverOnAFreshDataDirectoryFromThePhrase) {
  const std::string a = pattern(2 * kMiB + 7, 2), b = "small file";
  std::string phrase;
  {
    auto ui = newBox("first");
    Answer init = ui->Post("/api/init", R"({"passphrase":"correct horse"})");
    ASSERT_EQ(init.status, 200) << init.body;
    phrase = init.json.value("mnemonic", "");
    ASSERT_NO_FATAL_FAILURE(connectPeers(*ui));
    ASSERT_EQ(upload(*ui, {{"path", "", "x/a.bin"}, {"file", "a.bin", a}}).status, 200);
    ASSERT_EQ(upload(*ui, {{"file", "b.txt", b}}).status, 200);
    Answer pub = ui->Post("/api/space/sync-metadata");
    ASSERT_EQ(pub.body, "{\"ok\":true}\n") << ::testing::PrintToString(log_.All());
  }

  auto ui = newBox("fresh");
  Answer rec = ui->Post("/api/recover",
                        fmt::format(R"({{"mnemonic":"{}","passphrase":"another one"}})", phrase));
  ASSERT_EQ(rec.status, 200) << rec.body;
  EXPECT_EQ(rec.body,
            "{\"initialized\":true,\"unlocked\":true,\"space_path\":\"\",\"imported_files\":2}\n")
      << ::testing::PrintToString(notDebug());
  ASSERT_NO_FATAL_FAILURE(connectPeers(*ui));
  Answer got = ui->Get("/api/files/download?path=x/a.bin");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_TRUE(got.body == a) << "recovered bytes differ";
  EXPECT_EQ(ui->Get("/api/files/download?path=b.txt").body, b);
  // The new passphrase opens the recreated box.
  ASSERT_EQ(ui->Post("/api/lock").status, 200);
  EXPECT_EQ(ui->Post("/api/unlock", R"({"passphrase":"another one"})").status, 200);
}

}  // namespace
}  // namespace lodestash::webui
