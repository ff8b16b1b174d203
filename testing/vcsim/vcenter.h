// A small vCenter (or single ESXi host) on loopback for the vSphere client's
// tests: SOAP over HTTPS at /sdk with session login and logout, container
// views, the property collector (with paging) and snapshot removal tasks,
// over a fixed inventory. It answers the way the real servers do where the
// client depends on it: faults with their detail type, an unset property left
// out of the answer, the session cookie.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace wendrel::testing::vcsim {

struct Options {
  std::string listen = "127.0.0.1:0";
  std::string username = "wendrel@vsphere.local";
  std::string password = "vcsim-Pass1";
  bool esx = false;       // a single ESXi host instead of a vCenter
  bool fixtures = true;   // the VMs the client's tests read (see vcenter.cpp)
  int pageSize = 0;       // >0: property answers come in pages of this many objects
  int taskPolls = 1;      // polls a removal task answers "running" first; <0: for ever
  std::string typePrefix = "xsi";  // the prefix bound to the XML Schema instance namespace
  std::string organisation = "Acme Co";  // the certificate's subject
};

class Server {
 public:
  static Result<std::unique_ptr<Server>> Start(const Options& options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "127.0.0.1:<port>" (the listen host with the port it got)
  std::string address() const;
  // The certificate every connection is shown, PEM.
  std::string certificatePEM() const;

  // What the client left behind: sessions logged in and not out, views made
  // and not destroyed; and the logins tried so far.
  int openSessions() const;
  int openViews() const;
  int logins() const;

  void Stop();

  struct State;

 private:
  Server() = default;
  std::unique_ptr<State> state_;
};

}  // namespace wendrel::testing::vcsim
