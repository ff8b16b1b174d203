#include "tools/agentsim/load.h"

#include <grpc/impl/codegen/grpc_types.h>
#include <grpcpp/grpcpp.h>
#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "tools/agentsim/call.h"
#include "wendrel.grpc.pb.h"
#include "wendrel.pb.h"

namespace wendrel::agentsim {

namespace {

using Clock = std::chrono::steady_clock;
using SysClock = std::chrono::system_clock;

// A host with nothing to report yet answers with a job ID no job has; the
// centre takes a result for an unknown job without complaint.
constexpr const char* kUnknownJobID = "00000000000000000000000000000000";

// Anything the completion queues hand back.
struct Tag {
  virtual ~Tag() = default;
  virtual void Done(bool ok) = 0;
};

class Driver;

// One thread and its completion queue. Every host belongs to one lane, which
// finishes its calls and starts the calls that follow them; only the first
// call of a cycle is started by the scheduler.
struct Lane {
  grpc::CompletionQueue cq;
  RunFigures figures;
  int64_t succeeded = 0;
  Clock::time_point lastMeasuredEnd{};
  std::thread thread;
};

struct Host {
  Driver* driver = nullptr;
  int index = 0;
  Lane* lane = nullptr;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<v1::AgentService::Stub> stub;

  // Read by the scheduler when it starts a pull, written by the lane.
  std::mutex mu;
  std::string uid;
  int64_t knownGeneration = 0;  // of the last full reply

  // The lane's alone.
  int64_t clusterGeneration = 0;  // of the cluster the last pull assigned
  std::vector<int64_t> vmGeneration;
  std::vector<std::string> handedOut;  // pending job IDs of the last pull
  std::unordered_set<std::string> reported;
  std::string lastReported;
  bool reportedOnce = false;
};

// One call in flight.
struct CallBase : Tag {
  Host* host = nullptr;
  Rpc rpc = Rpc::RegisterHost;
  bool measured = false;
  Clock::time_point due;
  grpc::ClientContext ctx;
  grpc::Status status;
};

template <class Reply>
struct Call final : CallBase {
  Reply reply;
  std::unique_ptr<grpc::ClientAsyncResponseReader<Reply>> reader;
  void Done(bool ok) override;
};

class Driver {
 public:
  Driver(const Fleet& fleet, const Target& target, const Schedule& schedule)
      : fleet_(fleet), target_(target), schedule_(schedule) {}

  RunFigures Run(std::ostream& log);

  // Called on a lane's thread.
  template <class Reply>
  void Finished(Call<Reply>& call, bool ok);

 private:
  Clock::time_point dueOf(const Host& h, int cycle) const {
    const double s = fleet_.StartOffsetSeconds(h.index, schedule_.periodSeconds) +
                     cycle * schedule_.periodSeconds;
    return start_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
  }
  void hold() { outstanding_.fetch_add(1, std::memory_order_relaxed); }
  void release() {
    if (outstanding_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      std::lock_guard lock(mu_);
      done_ = true;
      cv_.notify_all();
    }
  }

  template <class Reply, class Request, class Start>
  void send(Host& h, Rpc rpc, bool measured, Clock::time_point due, const Request& request,
            Start start);
  void registerHost(Host& h, Clock::time_point due);
  void pull(Host& h, bool measured, Clock::time_point due);
  void reportStatus(Host& h, bool measured, Clock::time_point due);
  void reportJobResult(Host& h, bool measured, Clock::time_point due);
  void afterPull(Host& h, const v1::PullDesiredStateResponse& reply);

  std::shared_ptr<grpc::Channel> openChannel(int host) const;
  void schedule();

  const Fleet& fleet_;
  const Target& target_;
  const Schedule schedule_;
  std::chrono::duration<double> deadline_{};
  Clock::time_point start_, windowStart_, windowEnd_;
  std::atomic<int64_t> offered_{0};
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::vector<std::unique_ptr<Host>> hosts_;
  std::atomic<int64_t> outstanding_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

template <class Reply>
void Call<Reply>::Done(bool ok) {
  host->driver->Finished(*this, ok);
}

std::shared_ptr<grpc::Channel> Driver::openChannel(int host) const {
  grpc::ChannelArguments args;
  // One connection per simulated host: without a pool of its own, channels
  // with equal arguments share one subchannel, and a thousand hosts would
  // ride on a handful of connections.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetMaxReceiveMessageSize(-1);
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (target_.rootPEM.empty()) {
    creds = grpc::InsecureChannelCredentials();
  } else {
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = target_.rootPEM;
    ssl.pem_cert_chain = target_.identities[host].certPEM;
    ssl.pem_private_key = target_.identities[host].keyPEM;
    creds = grpc::SslCredentials(ssl);
    args.SetSslTargetNameOverride(target_.serverName);
  }
  return grpc::CreateCustomChannel(target_.addr, creds, args);
}

RunFigures Driver::Run(std::ostream& log) {
  deadline_ = std::chrono::duration<double>(CallDeadlineSeconds(schedule_.periodSeconds));
  const int laneCount = std::clamp(static_cast<int>(std::thread::hardware_concurrency()) / 4, 1, 4);
  for (int i = 0; i < laneCount; ++i) lanes_.push_back(std::make_unique<Lane>());

  const bool selfSeeding = !fleet_.shape().clustered;
  for (int i = 0; i < fleet_.Hosts(); ++i) {
    auto h = std::make_unique<Host>();
    h->driver = this;
    h->index = i;
    h->lane = lanes_[i % laneCount].get();
    h->channel = openChannel(i);
    h->stub = v1::AgentService::NewStub(h->channel);
    h->vmGeneration.assign(fleet_.VMsPerHost(), 0);
    h->reportedOnce = !selfSeeding;
    hosts_.push_back(std::move(h));
  }

  start_ = Clock::now() + std::chrono::milliseconds(100);
  const auto seconds = [](double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
  };
  windowStart_ = start_ + seconds(schedule_.periodSeconds);
  windowEnd_ = windowStart_ + seconds(schedule_.durationSeconds);

  for (auto& lane : lanes_) {
    Lane* l = lane.get();
    l->thread = std::thread([l] {
      void* tag = nullptr;
      bool ok = false;
      while (l->cq.Next(&tag, &ok)) static_cast<Tag*>(tag)->Done(ok);
    });
  }
  log << fmt::format("bench: {} hosts against {}: {} s warm-up, {} s measured\n", fleet_.Hosts(),
                     target_.addr, schedule_.periodSeconds, schedule_.durationSeconds)
      << std::flush;
  hold();  // the scheduler's, until it has started every cycle
  std::thread scheduler([this] { schedule(); });

  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return done_; });
  }
  scheduler.join();
  for (auto& lane : lanes_) lane->cq.Shutdown();
  for (auto& lane : lanes_) lane->thread.join();

  RunFigures out;
  out.offeredCalls = offered_;
  out.measuredSeconds = schedule_.durationSeconds;
  out.warmupSeconds = schedule_.periodSeconds;
  Clock::time_point lastEnd = windowStart_;
  for (auto& lane : lanes_) {
    for (int r = 0; r < kRpcCount; ++r) out.rpcs[r].Merge(std::move(lane->figures.rpcs[r]));
    out.succeededCalls += lane->succeeded;
    lastEnd = std::max(lastEnd, lane->lastMeasuredEnd);
  }
  out.servedSeconds = std::chrono::duration<double>(lastEnd - windowStart_).count();
  hosts_.clear();
  return out;
}

void Driver::schedule() {
  // Every cycle of the run, in the order they fall due. The thread sleeps
  // until each one and starts its first call itself: a timer on the
  // completion queues wakes a millisecond or more late, which would land on
  // every latency, the no-op server's included.
  struct Due {
    Clock::time_point at;
    Host* host;
    int cycle;
  };
  std::vector<Due> plan;
  for (auto& h : hosts_) {
    for (int c = 0; c == 0 || dueOf(*h, c) < windowEnd_; ++c) {
      plan.push_back({dueOf(*h, c), h.get(), c});
    }
  }
  std::ranges::sort(plan, {}, &Due::at);
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  for (const Due& d : plan) {
    std::this_thread::sleep_until(d.at);
    // Cycle 0 is the warm-up, opened by the registration; the others are
    // measured. A cycle goes out on time even when the one before it is
    // still running.
    if (d.cycle == 0) {
      registerHost(*d.host, d.at);
    } else {
      pull(*d.host, true, d.at);
    }
  }
  release();
}

template <class Reply, class Request, class Start>
void Driver::send(Host& h, Rpc rpc, bool measured, Clock::time_point due, const Request& request,
                  Start start) {
  auto* call = new Call<Reply>();
  call->host = &h;
  call->rpc = rpc;
  call->measured = measured;
  call->due = due;
  call->ctx.set_deadline(SysClock::now() +
                         std::chrono::duration_cast<SysClock::duration>(deadline_));
  if (measured) offered_.fetch_add(1, std::memory_order_relaxed);
  hold();
  // The request is serialised here, so the caller may change it afterwards.
  call->reader = ((*h.stub).*start)(&call->ctx, request, &h.lane->cq);
  call->reader->Finish(&call->reply, &call->status, call);
}

void Driver::registerHost(Host& h, Clock::time_point due) {
  send<v1::RegisterHostResponse>(h, Rpc::RegisterHost, false, due, fleet_.Registration(h.index),
                                 &v1::AgentService::Stub::AsyncRegisterHost);
}

void Driver::pull(Host& h, bool measured, Clock::time_point due) {
  v1::PullDesiredStateRequest req;
  req.set_host_name(fleet_.HostName(h.index));
  {
    std::lock_guard lock(h.mu);
    req.set_uid(h.uid);
    req.set_known_generation(h.knownGeneration);
  }
  send<v1::PullDesiredStateResponse>(h, Rpc::PullDesiredState, measured, due, req,
                                     &v1::AgentService::Stub::AsyncPullDesiredState);
}

void Driver::afterPull(Host& h, const v1::PullDesiredStateResponse& reply) {
  if (reply.has_host()) {
    std::lock_guard lock(h.mu);
    h.knownGeneration = reply.host().meta().generation();
  }
  if (reply.has_cluster_assignment()) {
    h.clusterGeneration = reply.cluster_assignment().cluster().meta().generation();
  }
  for (const v1::VM& vm : reply.vms()) {
    const int i = fleet_.VMIndex(h.index, vm.meta().name());
    if (i >= 0) h.vmGeneration[i] = vm.meta().generation();
  }
  h.handedOut.clear();
  for (const v1::Job& job : reply.jobs()) h.handedOut.push_back(job.id());
}

void Driver::reportStatus(Host& h, bool measured, Clock::time_point due) {
  auto fill = [&h](v1::ReportStatusRequest& r) {
    {
      std::lock_guard lock(h.mu);
      r.set_uid(h.uid);
      r.mutable_status()->set_observed_generation(h.knownGeneration);
    }
    r.mutable_cluster_status()->set_observed_generation(h.clusterGeneration);
    for (int i = 0; i < r.vm_statuses_size(); ++i) {
      r.mutable_vm_statuses(i)->mutable_status()->set_observed_generation(h.vmGeneration[i]);
    }
  };
  // Each report is built when it is sent: ten thousand hosts' reports held
  // between their calls would be gigabytes. The first report of a
  // self-seeding host shows its VMs unmanaged, with their configuration, so
  // the centre adopts them.
  const bool managed = h.reportedOnce;
  h.reportedOnce = true;
  v1::ReportStatusRequest report = fleet_.Report(h.index, managed);
  fill(report);
  send<v1::ReportStatusResponse>(h, Rpc::ReportStatus, measured, due, report,
                                 &v1::AgentService::Stub::AsyncReportStatus);
}

void Driver::reportJobResult(Host& h, bool measured, Clock::time_point due) {
  // Each job the last pull handed out succeeds once; after that the host
  // repeats its last result, as an agent does when a reply went missing.
  std::string id;
  for (const std::string& j : h.handedOut) {
    if (!h.reported.contains(j)) {
      id = j;
      break;
    }
  }
  if (!id.empty()) {
    h.reported.insert(id);
    h.lastReported = id;
  } else {
    id = h.lastReported.empty() ? kUnknownJobID : h.lastReported;
  }
  v1::ReportJobResultRequest req;
  req.set_host_name(fleet_.HostName(h.index));
  {
    std::lock_guard lock(h.mu);
    req.set_uid(h.uid);
  }
  req.set_job_id(id);
  req.set_state("Succeeded");
  req.set_message("done");
  send<v1::ReportJobResultResponse>(h, Rpc::ReportJobResult, measured, due, req,
                                    &v1::AgentService::Stub::AsyncReportJobResult);
}

template <class Reply>
void Driver::Finished(Call<Reply>& call, bool /*ok*/) {
  const Clock::time_point end = Clock::now();
  Host& h = *call.host;
  Lane& lane = *h.lane;
  const bool ok = call.status.ok();
  if (call.measured || call.rpc == Rpc::RegisterHost) {
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(end - call.due).count();
    lane.figures[call.rpc].Record(
        ns, ok ? std::string() : std::string(StatusCodeName(call.status.error_code())),
        call.status.error_message());
  }
  if (call.measured) {
    if (ok) ++lane.succeeded;
    lane.lastMeasuredEnd = std::max(lane.lastMeasuredEnd, end);
  }

  // The next call of the cycle goes out now, and is due now.
  if constexpr (std::is_same_v<Reply, v1::RegisterHostResponse>) {
    if (ok) {
      std::lock_guard lock(h.mu);
      h.uid = call.reply.uid();
    }
    pull(h, false, end);
  } else if constexpr (std::is_same_v<Reply, v1::PullDesiredStateResponse>) {
    if (ok) afterPull(h, call.reply);
    reportStatus(h, call.measured, end);
  } else if constexpr (std::is_same_v<Reply, v1::ReportStatusResponse>) {
    reportJobResult(h, call.measured, end);
  }
  delete &call;
  release();
}

}  // namespace

double CallDeadlineSeconds(double periodSeconds) { return std::max(10.0, periodSeconds); }

RunFigures RunFleet(const Fleet& fleet, const Target& target, const Schedule& schedule,
                    std::ostream& log) {
  Driver d(fleet, target, schedule);
  return d.Run(log);
}

}  // namespace wendrel::agentsim
