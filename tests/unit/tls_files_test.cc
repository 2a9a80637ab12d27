// A client's TLS files (the fleet's etcd client, zaruvuductl): read as the
// server reads its own, and refused with a reason that names the file.
#include "http/tls.h"

#include <cstdlib>
#include <fstream>
#include <atomic>
#include <memory>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// Each test gets a temporary directory of its own, holding a fresh self-signed certificate and its
// key; tests spoil these or add files beside them.
class ClientTlsFiles : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array.
    char made[] = "/tmp/tls-files-test-XXXXXX";
    ASSERT_NE(::mkdtemp(made), nullptr);
    dir_ = made;
    // Self-signed, so the one certificate can stand as CA and as client certificate. -nodes leaves
    // the key unencrypted: nothing asks for a passphrase.
    const std::string command = "/usr/bin/openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                                "-subj /CN=client -days 1 -keyout " + at("client.key") + " -out " + at("client.pem") +
                                " 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    ASSERT_EQ(::chmod(at("client.key").c_str(), 0600), 0);
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string at(const std::string& name) const { return dir_ + "/" + name; }
  std::string dir_;
};

TEST_F(ClientTlsFiles, AreTakenOnlyWhenTheyCanBeUsedSafely) {
  // The unspoiled files must pass first, or the refusals below would prove nothing.
  ASSERT_TRUE(makeClientContext(at("client.pem"), at("client.pem"), at("client.key")).ok());

  // A FIFO would make the start wait for a writer for ever.
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  // Shared with the thread, which may outlive the test body.
  struct Outcome {
    std::atomic<bool> done{false};
    std::string error;
  };
  auto fifo = std::make_shared<Outcome>();
  std::thread([fifo, path = at("fifo")] {
    auto made = makeClientContext(path, "", "");
    fifo->error = made.ok() ? "" : made.error().text;
    // Set after error: whoever sees done may read error without a lock.
    fifo->done = true;
  }).detach();  // left behind, should it wait for ever
  // At most 500 waits of 10 ms, about five seconds.
  for (int waited = 0; !fifo->done && waited < 500; ++waited) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fifo->done) << "waits on the FIFO";
  EXPECT_EQ(fifo->error, "CA file " + at("fifo") + ": not a regular file");

  std::ofstream(at("empty.pem")).close();
  auto empty = makeClientContext(at("empty.pem"), "", "");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().text, "CA file " + at("empty.pem") + ": no certificate in it");

  // Only the mode changes, so the refusal can't come from the contents.
  ASSERT_EQ(::chmod(at("client.key").c_str(), 0644), 0);
  auto readable = makeClientContext(at("client.pem"), at("client.pem"), at("client.key"));
  ASSERT_FALSE(readable.ok());
  EXPECT_EQ(readable.error().text,
            "key file " + at("client.key") + ": readable or writable by other users (mode 0644); chmod 600 it");
  // Reading by the group alone (0640) is accepted; 0644 failed through its last digit.
  ASSERT_EQ(::chmod(at("client.key").c_str(), 0640), 0);
  EXPECT_TRUE(makeClientContext(at("client.pem"), at("client.pem"), at("client.key")).ok());
}

}  // namespace
