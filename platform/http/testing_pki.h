// Test helpers: a throw-away certificate authority with server and client
// certificates made by the openssl command in a temporary folder.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace platform::http::testing {

// A file that cannot be opened gives an empty string, the same as an empty file.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The temporary stream is closed at the end of the statement, so a command started next sees the
// whole text.
inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// True only when the shell reports exit status 0.
inline bool run_quiet(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A temporary folder removed with the object.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string rather than
    // a literal.
    std::string pattern = (std::filesystem::temp_directory_path() / "kiv-http-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path operator/(const std::string& name) const { return path / name; }
};

// ca.pem/ca.key, server.pem/server.key for DNS:localhost and IP:127.0.0.1,
// client.pem/client.key (PKCS #8), client-rsa.key (PKCS #1), ec.pem/ec.key (SEC 1).
struct Pki {
  TempDir dir;
  // Stays false when any openssl step fails; pem() then returns empty text for files that were not
  // made.
  bool ok = false;

  Pki() {
    const std::string d = dir.path.string();
    // Needs the CA files and the named key to exist already. For "server" it reads server.key and
    // leaves server.ext, server.csr and server.pem. The extensions go through a file because the
    // signing command takes them from -extfile.
    auto sign = [&](const std::string& name, const std::string& ext) {
      write_file(dir / (name + ".ext"), ext);
      return run_quiet("openssl req -new -key " + d + "/" + name + ".key -subj /CN=" + name +
                       " -out " + d + "/" + name + ".csr") &&
             run_quiet("openssl x509 -req -in " + d + "/" + name + ".csr -CA " + d +
                       "/ca.pem -CAkey " + d + "/ca.key -CAcreateserial -days 2 -extfile " + d +
                       "/" + name + ".ext -out " + d + "/" + name + ".pem");
    };
    // The order matters: the CA comes first, and each key before its sign() call. The first
    // failure skips the rest. client-rsa.key is client.key in another encoding, so it also matches
    // client.pem.
    ok = run_quiet("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/ca.key -out " + d +
                   "/ca.pem -days 2 -subj /CN=test-ca") &&
         run_quiet("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + d +
                   "/server.key") &&
         sign("server", "subjectAltName=DNS:localhost,IP:127.0.0.1\n") &&
         run_quiet("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + d +
                   "/client.key") &&
         sign("client", "extendedKeyUsage=clientAuth\n") &&
         run_quiet("openssl rsa -in " + d + "/client.key -traditional -out " + d +
                   "/client-rsa.key") &&
         run_quiet("openssl ecparam -name prime256v1 -genkey -noout -out " + d + "/ec.key") &&
         sign("ec", "extendedKeyUsage=clientAuth\n");
  }
  std::string pem(const std::string& name) const { return read_file(dir / name); }
  std::string path(const std::string& name) const { return (dir / name).string(); }
};

}  // namespace platform::http::testing
