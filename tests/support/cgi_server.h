// cgi_server.h - a real web server for the CGI tests: lighttpd, started on
// a free loopback port with a configuration written into a temporary
// directory, serving every file under /cgi-bin/ as a CGI program, and
// stopped by its process id when the object goes away, whatever the test's
// outcome.  Also a minimal HTTP client that sends raw request bytes.
#ifndef VANTREL_CGI_SERVER_H
#define VANTREL_CGI_SERVER_H

#include <sys/types.h>

#include <string>

#include "test_support.h"

namespace vt {

// What came back for one request.
struct HttpResponse {
  int status = 0;       // the status code; 0 when no status line arrived
  std::string headers;  // the status line and the header lines, CR LF kept
  std::string body;     // everything after the empty line
};

// Sends `request` byte for byte over a new connection to 127.0.0.1:`port`
// and reads until the server closes it (send HTTP/1.0 or "Connection:
// close").  Gives up after a few seconds.
HttpResponse http_exchange(int port, const std::string &request);

class CgiServer {
 public:
  // The lighttpd program, or "" when it is not installed.
  static std::string find_lighttpd();

  // Starts lighttpd; see started() for the outcome.
  CgiServer();
  ~CgiServer();  // stops the server by its pid and waits for it
  CgiServer(const CgiServer &) = delete;
  CgiServer &operator=(const CgiServer &) = delete;

  bool started() const { return pid_ > 0; }
  const std::string &failure() const { return failure_; }  // why it did not start
  int port() const { return port_; }
  // The folder behind /cgi-bin/ (the CGI programs' current directory).
  std::string cgi_bin() const { return dir_.file("www/cgi-bin"); }
  // Copies the executable `program` to cgi-bin/`relative_path` (folders made
  // as needed), so that it answers under /cgi-bin/`relative_path`.
  void install(const std::string &program, const std::string &relative_path) const;
  // Writes an executable script to cgi-bin/`relative_path`.
  void install_script(const std::string &text, const std::string &relative_path) const;
  // lighttpd's error log (the CGI programs' standard error lands there too).
  std::string error_log() const { return read_file(dir_.file("error.log")); }

 private:
  bool start_once(const std::string &lighttpd);
  void stop();

  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string failure_;
};

}  // namespace vt

#endif  // VANTREL_CGI_SERVER_H
