/*
 * Builds test certificates and keys by running the openssl tool, which must be on PATH, in one
 * temporary folder. TestCerts makes the basic set on its first call, and the folder goes when the
 * program ends normally; the functions that make further certificates call it first and add their
 * files to the same folder. Steps read files written by earlier ones, so order matters: authority,
 * then signed certificates, then bundles and converted copies. A failed openssl run aborts the
 * test program.
 */
#include "tests/support/tls_certs.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <vector>

extern char** environ;

namespace qvx::test {
namespace {

// Runs `openssl args...` without a shell; its output goes to <dir>/openssl.log.
void RunOpenssl(const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> all{"openssl"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  const std::string log = dir + "/openssl.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  // Stopping here keeps later steps from working with missing files. abort skips static
  // destructors, so the folder and the log named in the message stay on disk for reading.
  if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    std::string line;
    for (auto& a : all) line += a + " ";
    std::fprintf(stderr, "test certificates: failed: %s (see %s)\n", line.c_str(), log.c_str());
    std::abort();
  }
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Key and CSR, then a certificate signed by the CA with the given extensions.
void MakeSigned(const std::string& dir, const std::string& name, const std::string& cn,
                const std::string& san, const std::string& ca, const std::string& caKey,
                int days = 30, const std::string& usage = "serverAuth") {
  const std::string key = dir + "/" + name + ".key";
  const std::string csr = dir + "/" + name + ".csr";
  const std::string ext = dir + "/" + name + ".ext";
  RunOpenssl(dir,
             {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key});
  RunOpenssl(dir,
             {"req", "-new", "-key", key, "-subj", "/C=CZ/O=Quenvarox Test/CN=" + cn, "-out", csr});
  // x509 -req does not take extensions over from the request by default, so names and usages are
  // given in a file of their own. CA:FALSE marks the certificate as unfit to sign others, and
  // usage decides whether it is meant for a server or a client.
  WriteText(
      ext,
      "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
      "extendedKeyUsage=" +
          usage + "\nsubjectAltName=" + san + "\n");
  RunOpenssl(dir,
             {"x509", "-req", "-in", csr, "-CA", ca, "-CAkey", caKey, "-CAcreateserial", "-sha256",
              "-days", std::to_string(days), "-extfile", ext, "-out", dir + "/" + name + ".pem"});
}

// A certificate whose validity ended long ago; `openssl ca` is the command that takes dates.
void MakeExpired(const std::string& dir, const std::string& ca, const std::string& caKey) {
  const std::string key = dir + "/expired.key";
  const std::string csr = dir + "/expired.csr";
  RunOpenssl(dir,
             {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key});
  RunOpenssl(dir, {"req", "-new", "-key", key, "-subj", "/C=CZ/O=Quenvarox Test/CN=localhost",
                   "-out", csr});
  // openssl ca works from a small database that must exist before it runs: an index, empty at
  // first, and a file with the next serial number in hexadecimal.
  WriteText(dir + "/index.txt", "");
  WriteText(dir + "/serial", "1000\n");
  // The policy names commonName alone, and openssl ca drops subject fields that a policy does not
  // list, so the country and organisation from the request do not reach the certificate. The
  // extensions come from the ext section, since nothing is copied from the request.
  WriteText(dir + "/ca.cnf",
            "[ca]\ndefault_ca=test\n[test]\ndir=" + dir +
                "\ndatabase=$dir/index.txt\n"
                "new_certs_dir=$dir\nserial=$dir/serial\ncertificate=" +
                ca + "\nprivate_key=" + caKey +
                "\ndefault_md=sha256\npolicy=any\nunique_subject=no\ncopy_extensions=none\n"
                "x509_extensions=ext\n[any]\ncommonName=supplied\n"
                "[ext]\nbasicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\n"
                "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n");
  // -batch skips the confirmation questions, which could not be answered with stdin at /dev/null.
  // Both ends of the validity lie in the past, while the issuer and names match the good server
  // certificate, so a check should fail on expiry alone.
  RunOpenssl(dir,
             {"ca", "-batch", "-config", dir + "/ca.cnf", "-in", csr, "-out", dir + "/expired.pem",
              "-startdate", "20200101000000Z", "-enddate", "20200201000000Z", "-notext"});
}

TTestCerts Make() {
  TTestCerts c;
  std::string tmpl = (std::filesystem::temp_directory_path() / "qvx-tls-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::perror("test certificates: mkdtemp");
    std::abort();
  }
  const std::string d = c.Dir = tmpl;

  c.CaKey = d + "/ca.key";
  c.CaCert = d + "/ca.pem";
  RunOpenssl(d,
             {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", c.CaKey});
  RunOpenssl(d, {"req", "-x509", "-new", "-key", c.CaKey, "-sha256", "-days", "30", "-subj",
                 "/C=CZ/O=Quenvarox Test/CN=Quenvarox Test CA", "-addext",
                 "basicConstraints=critical,CA:TRUE", "-addext",
                 "keyUsage=critical,keyCertSign,cRLSign", "-out", c.CaCert});

  const std::string names = "DNS:localhost,IP:127.0.0.1,IP:::1";
  MakeSigned(d, "server", "localhost", names, c.CaCert, c.CaKey);
  c.ServerCert = d + "/server.pem";
  c.ServerKey = d + "/server.key";
  // Signed by the same authority but for another host, so it passes the chain check and fails the
  // name check for localhost.
  MakeSigned(d, "other", "other.example", "DNS:other.example", c.CaCert, c.CaKey);
  c.OtherCert = d + "/other.pem";
  c.OtherKey = d + "/other.key";
  MakeExpired(d, c.CaCert, c.CaKey);
  c.ExpiredCert = d + "/expired.pem";
  c.ExpiredKey = d + "/expired.key";

  // The reverse case: the names are right, but no authority vouches for the certificate. -nodes
  // leaves the key unencrypted.
  c.SelfKey = d + "/self.key";
  c.SelfCert = d + "/self.pem";
  RunOpenssl(d, {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", c.SelfKey, "-sha256",
                 "-days", "30", "-subj", "/C=CZ/CN=localhost", "-addext", "subjectAltName=" + names,
                 "-out", c.SelfCert});

  c.PfxPassword = "pfx-secret";
  c.ServerPfx = d + "/server.p12";
  // -certfile puts the authority's certificate into the bundle beside the server's own, so a
  // loader can get both from one file.
  RunOpenssl(d, {"pkcs12", "-export", "-in", c.ServerCert, "-inkey", c.ServerKey, "-certfile",
                 c.CaCert, "-passout", "pass:" + c.PfxPassword, "-out", c.ServerPfx});
  c.ServerPfxBytes = ReadFileBytes(c.ServerPfx);

  c.KeyPassword = "key-secret";
  c.ServerKeyEncrypted = d + "/server-enc.key";
  // -traditional writes the older RSA key form with the encryption noted in PEM headers. The
  // client key further down is encrypted as PKCS#8 instead, so the two need different parsing.
  RunOpenssl(d, {"rsa", "-in", c.ServerKey, "-aes256", "-traditional", "-passout",
                 "pass:" + c.KeyPassword, "-out", c.ServerKeyEncrypted});

  RunOpenssl(d, {"x509", "-in", c.ServerCert, "-outform", "DER", "-out", d + "/server.der"});
  RunOpenssl(d, {"rsa", "-in", c.ServerKey, "-outform", "DER", "-traditional", "-out",
                 d + "/server-key.der"});
  c.ServerCertDerFile = d + "/server.der";
  c.ServerKeyDerFile = d + "/server-key.der";
  c.ServerCertDer = ReadFileBytes(c.ServerCertDerFile);
  c.ServerKeyDer = ReadFileBytes(c.ServerKeyDerFile);
  return c;
}

// Owns the folder through certs.Dir. The holder must be built in place from Make's result:
// destroying a temporary holder would delete the files while their paths are still in use.
struct TCertHolder {
  TTestCerts certs;
  ~TCertHolder() {
    std::error_code ec;
    if (!certs.Dir.empty()) std::filesystem::remove_all(certs.Dir, ec);
  }
};

}  // namespace

const TTestCerts& TestCerts() {
  static TCertHolder holder{Make()};
  return holder.certs;
}

TCertFiles SelfSignedWithSubject(const std::string& subject) {
  static std::mutex mutex;
  static int counter = 0;
  const TTestCerts& c = TestCerts();
  std::lock_guard<std::mutex> lock(mutex);
  // The counter gives each call its own pair, subject1, subject2 and so on, even for a repeated
  // subject, so files handed out earlier are not overwritten.
  const std::string base = c.Dir + "/subject" + std::to_string(++counter);
  TCertFiles files{base + ".pem", base + ".key"};
  RunOpenssl(c.Dir, {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", files.Key,
                     "-sha256", "-days", "30", "-subj", subject, "-addext",
                     "subjectAltName=DNS:localhost,IP:127.0.0.1", "-out", files.Cert});
  return files;
}

TCertFiles ServerCertValidFor(int days) {
  static std::mutex mutex;
  const TTestCerts& c = TestCerts();
  std::lock_guard<std::mutex> lock(mutex);
  const std::string name = "server-" + std::to_string(days) + "d";
  TCertFiles files{c.Dir + "/" + name + ".pem", c.Dir + "/" + name + ".key"};
  // The number of days is part of the file name, so a second request for 7 days finds
  // server-7d.pem and reuses it. The lock is held while the files are made, so a second thread
  // cannot pick up a certificate that is half written.
  if (!std::filesystem::exists(files.Cert))
    MakeSigned(c.Dir, name, "localhost", "DNS:localhost,IP:127.0.0.1,IP:::1", c.CaCert, c.CaKey,
               days);
  return files;
}

const TClientCerts& ClientCerts() {
  static const TClientCerts certs = [] {
    const TTestCerts& c = TestCerts();
    const std::string d = c.Dir;
    TClientCerts k;
    MakeSigned(d, "client", "client.quenvarox.test", "DNS:client.quenvarox.test", c.CaCert, c.CaKey,
               30, "clientAuth");
    k.Cert = d + "/client.pem";
    k.Key = d + "/client.key";
    k.Password = "client-key-secret";
    k.KeyEncrypted = d + "/client-enc.key";
    RunOpenssl(d, {"pkey", "-in", k.Key, "-aes256", "-passout", "pass:" + k.Password, "-out",
                   k.KeyEncrypted});
    k.Pfx = d + "/client.p12";
    RunOpenssl(d, {"pkcs12", "-export", "-in", k.Cert, "-inkey", k.Key, "-passout",
                   "pass:" + k.Password, "-out", k.Pfx});
    // A second authority the server does not know, and a client certificate of its own.
    k.OtherCa = d + "/other-ca.pem";
    const std::string otherCaKey = d + "/other-ca.key";
    RunOpenssl(d, {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
                   otherCaKey});
    RunOpenssl(d,
               {"req", "-x509", "-new", "-key", otherCaKey, "-sha256", "-days", "30", "-subj",
                "/C=CZ/O=Elsewhere/CN=Elsewhere CA", "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-out", k.OtherCa});
    // The usage is right for a client, so a server that knows only the first authority has just
    // the issuer to object to.
    MakeSigned(d, "stranger", "stranger.example", "DNS:stranger.example", k.OtherCa, otherCaKey, 30,
               "clientAuth");
    k.StrangerCert = d + "/stranger.pem";
    k.StrangerKey = d + "/stranger.key";
    return k;
  }();
  return certs;
}

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty string, the same result as an empty file.
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace qvx::test
