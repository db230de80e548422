#pragma once

// Statistics messages of the local protocol: virus statistics (0x2004), extended virus statistics (0x2013) and
// global statistics (0x2005). Each answers with one Int32 result code and no header. These classes log their
// traffic at debug level and catch nothing: read failures and handler exceptions leave them unchanged. A negative
// count of any list is refused with std::length_error before an entry of that list is read.

#include <boost/function.hpp>
#include <boost/tuple/tuple.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "ipc/messages/qu_message_base.h"

namespace quelt {
namespace velld {

struct ObjectInfo {
  std::string infection;
  int type;
};

struct UrlInfo {
  std::string url;
  std::vector<std::string> items;
};

struct ObjectInfoEx {
  std::string object;
  int code;
  std::string detail;
  std::string infection;
  int type;
  int treatment;
};

struct StatInfo {
  int id;
  int value;
};

// Versions of the virus-statistics request: 4 carries the URL list, 3 does not.
enum QuVirstatProtoVersion { kVirstatVersion3 = 3, kVirstatVersion4 = 4 };

class QuVirstatClient : public QuMessage<ipc::QuClientProtocol, 0x2004> {
 public:
  // Keeps the three references; the caller's objects must outlive the exchange.
  QuVirstatClient(const std::string& tag, const std::vector<ObjectInfo>& objects, const std::vector<UrlInfo>& urls);
  ~QuVirstatClient() override;
  bool BuildRequest(ipc::QuPDU& request) override;
  // False when the code is 0.
  bool ParseResponse(ipc::QuPDU& response) override;

 private:
  const std::string& m_tag;
  const std::vector<ObjectInfo>& m_objects;
  const std::vector<UrlInfo>& m_urls;
};

class QuVirstatServer : public QuMessage<ipc::QuServerProtocol, 0x2004> {
 public:
  // (descriptor, tag, blocked objects, blocked URLs) -> the report was kept
  typedef boost::function<bool(const boost::tuples::tuple<int, const std::string&, const std::vector<ObjectInfo>&,
                                                          const std::vector<UrlInfo>&>&)>
      Handler;
  explicit QuVirstatServer(const Handler& handler);
  ~QuVirstatServer() override;
  // Versions other than 3 and 4 raise QuException (after a warning) before anything else is read. Sends 1 when the
  // handler answers true, 0 (the client's failure) when false.
  bool BuildResponse(ipc::QuPDU& request, ipc::QuPDU& response) override;

 private:
  Handler m_handler;
};

class QuVirstatExClient : public QuMessage<ipc::QuClientProtocol, 0x2013> {
 public:
  // Keeps the reference; the caller's vector must outlive the exchange.
  explicit QuVirstatExClient(const std::vector<ObjectInfoEx>& objects);
  ~QuVirstatExClient() override;
  bool BuildRequest(ipc::QuPDU& request) override;
  // False when the code is 0.
  bool ParseResponse(ipc::QuPDU& response) override;

 private:
  const std::vector<ObjectInfoEx>& m_objects;
};

class QuVirstatExServer : public QuMessage<ipc::QuServerProtocol, 0x2013> {
 public:
  // (descriptor, infected objects) -> the report was kept
  typedef boost::function<bool(const boost::tuples::tuple<int, const std::vector<ObjectInfoEx>&>&)> Handler;
  explicit QuVirstatExServer(const Handler& handler);
  ~QuVirstatExServer() override;
  // Sends 1 when the handler answers true, 0 (the client's failure) when false.
  bool BuildResponse(ipc::QuPDU& request, ipc::QuPDU& response) override;

 private:
  Handler m_handler;
};

class QuGlobalstatClient : public QuMessage<ipc::QuClientProtocol, 0x2005> {
 public:
  // Keeps the reference; the caller's vector must outlive the exchange.
  explicit QuGlobalstatClient(const std::vector<StatInfo>& counters);
  ~QuGlobalstatClient() override;
  bool BuildRequest(ipc::QuPDU& request) override;
  // True whatever the code; the code only sets the result.
  bool ParseResponse(ipc::QuPDU& response) override;
  // False until a response has been read, then whether its code was not 0.
  virtual bool GetResult();

 private:
  const std::vector<StatInfo>& m_counters;
  bool m_result;
};

class QuGlobalstatServer : public QuMessage<ipc::QuServerProtocol, 0x2005> {
 public:
  // (descriptor, counters) -> result
  typedef boost::function<bool(const boost::tuples::tuple<int, std::vector<StatInfo>&>&)> Handler;
  explicit QuGlobalstatServer(const Handler& handler);
  ~QuGlobalstatServer() override;
  // Sends 1 when the handler answers true, 0 when false.
  bool BuildResponse(ipc::QuPDU& request, ipc::QuPDU& response) override;

 private:
  Handler m_handler;
};

}  // namespace velld
}  // namespace quelt
