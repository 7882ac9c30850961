// A UPnP Internet gateway for tests: SSDP answers, a device description and SOAP control on
// 198.51.100.2:5000 inside a gateway namespace, with scripted answers (connection states,
// external addresses, faults) and a record of the mapping calls it received.
#pragma once

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "base/http_server.h"
#include "base/mutex.h"
#include "base/net.h"
#include "p2p-vendral/nat/upnp/client.h"
#include "tests/support/netns.h"

namespace vendral::upnp::testing {

using namespace std::chrono_literals;

// One port-mapping service the fixture offers.
struct FakeService {
  // The defaults describe a connected service. The constructor is not explicit, so tests can write
  // {&kind, "Disconnected"} in a list.
  FakeService(const ServiceKind* k, std::string st = "Connected", std::string ext = "203.0.113.5",
              std::string up = "42")
      : kind(k), status(std::move(st)), external_ip(std::move(ext)), uptime(std::move(up)) {}
  // Not owned: the kind must outlive the gateway, which reads it while serving.
  const ServiceKind* kind;
  std::string status;
  std::string external_ip;
  std::string uptime;
  // For successive AddPortMapping calls: a UPnP error "code description", or "" to accept.
  std::deque<std::string> add_faults;
};

// A gateway speaking SSDP, device descriptions and SOAP on 198.51.100.2, with scripted answers.
class FakeGateway {
 public:
  // Handlers go in before the server loop starts, and the sockets are made before the threads that
  // use them. A failed bind is only recorded, so tests have to look at ok() first.
  FakeGateway(const testsupport::NetNs& gateway, std::vector<FakeService> services,
                       std::vector<std::string> search_types = {"urn:schemas-upnp-org:device:InternetGatewayDevice:2",
                                                                "urn:schemas-upnp-org:device:InternetGatewayDevice:1"})
      : services_(std::move(services)), types_(std::move(search_types)) {
    for (size_t i = 0; i < services_.size(); i++) {
      // The index is captured by value and ties /ctl/0 to services_[0], the same numbering
      // Description writes into the control URLs.
      server_.Post(fmt::format("/ctl/{}", i), [this, i](const httplib::Request& req, httplib::Response& res) {
        Control(i, req, res);
      });
    }
    server_.Get("/desc.xml", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(Description(), "text/xml");
    });
    // A socket stays in the network namespace it was created in, so only the creation has to run
    // here; the threads that serve it may run elsewhere.
    gateway.Do([&] {
      bound_ = server_.bind_to_port("198.51.100.2", 5000);
      auto s = base::ListenUDP("0.0.0.0:1900");
      if (s) {
        ssdp_ = *s;
        ip_mreq m{};
        inet_pton(AF_INET, "239.255.255.250", &m.imr_multiaddr);
        inet_pton(AF_INET, "198.51.100.2", &m.imr_interface);
        // Joining the group makes multicast searches reach this socket; without it only those sent
        // straight to port 1900 would.
        setsockopt(ssdp_->Poll().Fd(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
      }
    });
    if (bound_) http_loop_.Start();
    ssdp_thread_ = std::thread([this] { ServeSSDP(); });
  }
  ~FakeGateway() {
    http_loop_.Stop();
    // ServeSSDP leaves its loop only when a read fails, so the socket is closed before the join;
    // the other way round the join would not return.
    if (ssdp_) (void)ssdp_->Close();
    ssdp_thread_.join();
  }
  bool ok() const { return bound_ && ssdp_; }

  std::vector<std::string> Calls() {
    base::MutexLock lk(mu_);
    return calls_;
  }

 private:
  void ServeSSDP() {
    uint8_t buf[2048];
    for (;;) {
      base::SockAddr from;
      auto n = ssdp_->ReadFrom(buf, &from);
      if (!n) return;
      std::string req(reinterpret_cast<char*>(buf), *n);
      for (const auto& st : types_) {
        // The line end is part of the match, so a target ending in :1 is not found in a search for
        // one ending in :10.
        if (req.find("ST: " + st + "\r\n") == std::string::npos) continue;
        std::string ans = fmt::format(
            "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: {}\r\nUSN: uuid:fixture-gw::{}\r\n"
            "LOCATION: http://198.51.100.2:5000/desc.xml\r\nSERVER: fixture/1.0 UPnP/1.1\r\n\r\n",
            st, st);
        (void)ssdp_->WriteTo({reinterpret_cast<const uint8_t*>(ans.data()), ans.size()}, from);
      }
    }
  }

  std::string Description() {
    std::string svcs;
    // The services sit one device below the root device and have relative control URLs, so a
    // client must both walk deviceList and resolve against the location.
    for (size_t i = 0; i < services_.size(); i++)
      svcs += fmt::format("<service><serviceType>{}</serviceType><controlURL>/ctl/{}</controlURL></service>",
                          services_[i].kind->ServiceType, i);
    return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
           "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:2</deviceType><deviceList><device>"
           "<serviceList>" + svcs + "</serviceList></device></deviceList></device></root>";
  }

  static std::string Tag(const std::string& body, const std::string& name) {
    auto a = body.find("<" + name + ">");
    auto b = body.find("</" + name + ">");
    if (a == std::string::npos || b == std::string::npos) return "";
    // The opening tag is the name plus two brackets. For NewProtocol around UDP, with the opening
    // tag at 0, the closing tag is at 16, so the text starts at 13 and has 16 - 0 - 11 - 2 = 3
    // characters.
    return body.substr(a + name.size() + 2, b - a - name.size() - 2);
  }

  void Control(size_t i, const httplib::Request& req, httplib::Response& res) {
    std::string action = req.get_header_value("SOAPAction");
    // The header reads "type#action" with its quotes; what follows the # is kept and the last
    // quote goes next.
    action = action.substr(action.find('#') + 1);
    action.pop_back();  // closing quote
    FakeService& s = services_[i];
    std::string out;
    {
      base::MutexLock lk(mu_);
      if (action == "AddPortMapping") {
        // Recorded before the fault is chosen, so refused attempts show up in Calls too.
        calls_.push_back(fmt::format("{} add {} {} lease={}", s.kind->TypeName, Tag(req.body, "NewProtocol"),
                                     Tag(req.body, "NewExternalPort"), Tag(req.body, "NewLeaseDuration")));
        std::string fault;
        // Each add call uses up one entry; once the list is empty, further adds are accepted.
        if (!s.add_faults.empty()) {
          fault = s.add_faults.front();
          s.add_faults.pop_front();
        }
        if (!fault.empty()) {
          // "718 ConflictInMappingEntry" splits at index 3 into the error code and its
          // description.
          auto sp = fault.find(' ');
          res.status = 500;
          res.set_content(fmt::format(
              "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
              "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
              "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>{}</errorCode>"
              "<errorDescription>{}</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>",
              fault.substr(0, sp), fault.substr(sp + 1)), "text/xml");
          return;
        }
      } else if (action == "DeletePortMapping") {
        calls_.push_back(fmt::format("{} delete {} {}", s.kind->TypeName, Tag(req.body, "NewProtocol"),
                                     Tag(req.body, "NewExternalPort")));
      } else if (action == "GetStatusInfo") {
        out = fmt::format("<NewConnectionStatus>{}</NewConnectionStatus><NewLastConnectionError>ERROR_NONE"
                          "</NewLastConnectionError><NewUptime>{}</NewUptime>", s.status, s.uptime);
      } else if (action == "GetExternalIPAddress") {
        out = fmt::format("<NewExternalIPAddress>{}</NewExternalIPAddress>", s.external_ip);
      }
    }
    // Accepted adds, deletes and unknown actions end here as a success with no output arguments.
    res.set_content(fmt::format("<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                                "<s:Body><u:{}Response xmlns:u=\"{}\">{}</u:{}Response></s:Body></s:Envelope>",
                                action, s.kind->ServiceType, out, action),
                    "text/xml");
  }

  std::vector<FakeService> services_;
  std::vector<std::string> types_;
  httplib::Server server_;
  // Built from server_, so it must stay declared after it.
  base::ServeLoop http_loop_{server_};
  std::shared_ptr<base::UDPConn> ssdp_;
  bool bound_ = false;
  std::thread ssdp_thread_;
  // Guards calls_ and the add_faults queues; the other service fields do not change after
  // construction.
  base::Mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace vendral::upnp::testing
