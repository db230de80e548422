/*
 * Moves three kinds of statistics report from client to server, each as counted lists answered by
 * a single Int32. A client's BuildRequest writes each list's size and then its entries field by
 * field; the matching BuildResponse reads the same fields in the same order, hands them to the
 * handler and sends back 1 or 0. ReadCount guards the lists on the server side. The clients keep
 * references to the caller's data, so sizes and entries are taken when BuildRequest runs, not at
 * construction.
 */
#include "ipc/messages/qu_stat_messages.h"

#include <stdexcept>

#include "ipc/messages/qu_message_support.h"
#include "ipc/qu_exception.h"
#include "ipc/qu_log.h"

namespace quelt {
namespace velld {

namespace {

// The level is tested here, but the text is already built by the caller, so arguments should stay
// cheap.
void Debug(const std::string& text) {
  if (ipc::GetLog().IsDebug()) ipc::GetLog().Write(LogClass::kDebug, text);
}

// Refuses a negative or an over-long count before any entry is read; entries are then read one by one, so a
// request cut short ends in the unit's read failure, never in a reservation.
int32_t ReadCount(ipc::QuPDU& request, const char* reader, const char* list) {
  // Kept signed, so -1 is reported as a negative count; support_n::ReadListCount would take the
  // same bits as 4294967295 and report an over-long list.
  const int32_t count = request.GetInt32();
  if (count < 0) {
    throw std::length_error(std::string(reader) + ": negative count of " + list + ": " + std::to_string(count));
  }
  support_n::CheckListCount(count, reader, list);
  return count;
}

}  // namespace

QuVirstatClient::QuVirstatClient(const std::string& tag, const std::vector<ObjectInfo>& objects,
                                 const std::vector<UrlInfo>& urls)
    : m_tag(tag), m_objects(objects), m_urls(urls) {}
QuVirstatClient::~QuVirstatClient() = default;

// Wire order is version, tag, object count, objects, URL count, then for each URL its text, item
// count and items. Version 4 is sent even with no URLs, so the URL count must follow, as 0 in that
// case.
bool QuVirstatClient::BuildRequest(ipc::QuPDU& request) {
  if (!request.AddInt32(kVirstatVersion4) || !request.AddString(m_tag)) return false;
  if (!request.AddInt32(static_cast<int32_t>(m_objects.size()))) return false;
  for (const ObjectInfo& object : m_objects) {
    if (!request.AddString(object.infection) || !request.AddInt32(object.type)) return false;
  }
  Debug("StatClient: sending an update for " + std::to_string(m_objects.size()) + " blocked objects");
  if (!request.AddInt32(static_cast<int32_t>(m_urls.size()))) return false;
  for (const UrlInfo& url : m_urls) {
    if (!request.AddString(url.url) || !request.AddInt32(static_cast<int32_t>(url.items.size()))) return false;
    for (const std::string& item : url.items) {
      if (!request.AddString(item)) return false;
    }
  }
  Debug("StatClient: sending an update for " + std::to_string(m_urls.size()) + " blocked url");
  return true;
}

// Any code other than 0 counts as success, so 1 and -1 both give true.
bool QuVirstatClient::ParseResponse(ipc::QuPDU& response) {
  const int32_t code = response.GetInt32();
  Debug("QuVirstatClient: got result code -> " + std::to_string(code));
  return code != 0;
}

QuVirstatServer::QuVirstatServer(const Handler& handler) : m_handler(handler) {}
QuVirstatServer::~QuVirstatServer() = default;

bool QuVirstatServer::BuildResponse(ipc::QuPDU& request, ipc::QuPDU& response) {
  const int32_t version = request.GetInt32();
  // Both versions share the tag and object list, so one reading path serves them up to the URL
  // part.
  if (version != kVirstatVersion3 && version != kVirstatVersion4) {
    const std::string text = "StatServer: got unsupported version(" + std::to_string(version) +
                             ") of stat-proto, supported version -> " + std::to_string(kVirstatVersion4);
    // Static, so repeated refusals are counted against one kind object instead of a new one for
    // each request.
    static const ipc::QuPeerLineKind kind{"StatServer: got unsupported version"};
    support_n::LogServedPeerLine(LogClass::kWarn, kind, [&text] { return text; });
    throw base::QuException(text);
  }
  const int descriptor = support_n::Descriptor(request);
  const std::string tag = request.GetString();
  const int32_t count = ReadCount(request, "VirstatServer", "blocked objects");
  std::vector<ObjectInfo> objects;
  for (int32_t index = 0; index < count; ++index) {
    ObjectInfo object;
    object.infection = request.GetString();
    object.type = request.GetInt32();
    objects.push_back(object);
  }
  Debug("StatServer: got info about " + std::to_string(count) + " blocked objects");
  std::vector<UrlInfo> urls;
  // A version 3 request ends after the objects. Reading a URL count there would run past its
  // fields, so the handler gets an empty URL list instead.
  if (version == kVirstatVersion4) {
    const int32_t url_count = ReadCount(request, "VirstatServer", "blocked urls");
    for (int32_t index = 0; index < url_count; ++index) {
      UrlInfo url;
      url.url = request.GetString();
      // The item count sits between a URL and its items, so all the items must be consumed before
      // the next URL can be read from the right place.
      const int32_t items = ReadCount(request, "VirstatServer", "url items");
      for (int32_t item = 0; item < items; ++item) url.items.push_back(request.GetString());
      urls.push_back(url);
    }
    Debug("StatServer: got info about " + std::to_string(url_count) + " blocked url");
  }
  support_n::RequireHandler(m_handler);
  // The tag and both lists are references to locals of this method, so a handler that needs them
  // after it returns must copy them.
  const bool kept = m_handler(boost::tuples::tuple<int, const std::string&, const std::vector<ObjectInfo>&,
                                                   const std::vector<UrlInfo>&>(descriptor, tag, objects, urls));
  // The return value tells whether the answer was appended, not what the handler said. A handler
  // answering false yields a 0 on the wire and, if the append works, true here.
  return response.AddInt32(kept ? 1 : 0);
}

QuVirstatExClient::QuVirstatExClient(const std::vector<ObjectInfoEx>& objects) : m_objects(objects) {}
QuVirstatExClient::~QuVirstatExClient() = default;

// There is no version or tag in front: the object count is the first field.
bool QuVirstatExClient::BuildRequest(ipc::QuPDU& request) {
  if (!request.AddInt32(static_cast<int32_t>(m_objects.size()))) return false;
  for (const ObjectInfoEx& object : m_objects) {
    if (!request.AddString(object.object) || !request.AddInt32(object.code) || !request.AddString(object.detail) ||
        !request.AddString(object.infection) || !request.AddInt32(object.type) ||
        !request.AddInt32(object.treatment)) {
      return false;
    }
  }
  Debug("VirstatExClient: sending an update for " + std::to_string(m_objects.size()) + " infected objects");
  return true;
}

// The handler's false reaches the caller as a false return, not as an exception.
bool QuVirstatExClient::ParseResponse(ipc::QuPDU& response) {
  const int32_t code = response.GetInt32();
  Debug("QuVirstatExClient: got result code -> " + std::to_string(code));
  return code != 0;
}

QuVirstatExServer::QuVirstatExServer(const Handler& handler) : m_handler(handler) {}
QuVirstatExServer::~QuVirstatExServer() = default;

bool QuVirstatExServer::BuildResponse(ipc::QuPDU& request, ipc::QuPDU& response) {
  const int descriptor = support_n::Descriptor(request);
  const int32_t count = ReadCount(request, "VirstatExServer", "infected objects");
  std::vector<ObjectInfoEx> objects;
  for (int32_t index = 0; index < count; ++index) {
    ObjectInfoEx object;
    // Must follow the order of QuVirstatExClient::BuildRequest. Detail and infection are
    // neighbouring strings, and type and treatment neighbouring numbers, so swapping either pair
    // on one side would still parse but exchange their values.
    object.object = request.GetString();
    object.code = request.GetInt32();
    object.detail = request.GetString();
    object.infection = request.GetString();
    object.type = request.GetInt32();
    object.treatment = request.GetInt32();
    objects.push_back(object);
  }
  Debug("StatServer: got info about " + std::to_string(count) + " blocked objects");
  // Checked after the whole request has been read and before anything is appended to the response.
  support_n::RequireHandler(m_handler);
  const bool kept = m_handler(boost::tuples::tuple<int, const std::vector<ObjectInfoEx>&>(descriptor, objects));
  return response.AddInt32(kept ? 1 : 0);
}

QuGlobalstatClient::QuGlobalstatClient(const std::vector<StatInfo>& counters)
    : m_counters(counters), m_result(false) {}
QuGlobalstatClient::~QuGlobalstatClient() = default;

// Sends the count and then an id and a value for each counter. Ids are not merged, so two entries
// with the same id go out as two pairs.
bool QuGlobalstatClient::BuildRequest(ipc::QuPDU& request) {
  Debug("QuGlobalstatClient: sending an update for " + std::to_string(m_counters.size()) + " stat objects ... ");
  if (!request.AddInt32(static_cast<int32_t>(m_counters.size()))) return false;
  for (const StatInfo& counter : m_counters) {
    if (!request.AddInt32(counter.id) || !request.AddInt32(counter.value)) return false;
  }
  return true;
}

// Unlike the two virus-statistics clients, a code of 0 is no failure of the exchange here; callers
// must ask GetResult for the server's answer.
bool QuGlobalstatClient::ParseResponse(ipc::QuPDU& response) {
  m_result = response.GetInt32() != 0;
  // Logs the flag, not the received number: a code of 5 appears as 1.
  Debug(std::string("QuGlobalstatClient: got result code -> ") + (m_result ? "1" : "0"));
  return true;
}

bool QuGlobalstatClient::GetResult() { return m_result; }

QuGlobalstatServer::QuGlobalstatServer(const Handler& handler) : m_handler(handler) {}
QuGlobalstatServer::~QuGlobalstatServer() = default;

bool QuGlobalstatServer::BuildResponse(ipc::QuPDU& request, ipc::QuPDU& response) {
  const int descriptor = support_n::Descriptor(request);
  const int32_t count = ReadCount(request, "GlobalstatServer", "counters");
  std::vector<StatInfo> counters;
  for (int32_t index = 0; index < count; ++index) {
    StatInfo counter;
    counter.id = request.GetInt32();
    counter.value = request.GetInt32();
    counters.push_back(counter);
  }
  support_n::RequireHandler(m_handler);
  // The handler gets the local vector by non-const reference and may change it; nothing reads the
  // vector afterwards.
  const bool result = m_handler(boost::tuples::tuple<int, std::vector<StatInfo>&>(descriptor, counters));
  Debug(std::string("QuGlobalstatServer: sending response -> ") + (result ? "1" : "0"));
  return response.AddInt32(result ? 1 : 0);
}

}  // namespace velld
}  // namespace quelt
