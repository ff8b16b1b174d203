#pragma once
// The one shape of every agent-protocol server this project builds: the
// centre's agent server and the fleet simulator's no-op server, so that a
// baseline measured against the one says something about the other.

#include <grpcpp/server_builder.h>

namespace wendrel::proto {

// A second server on the same address fails to listen rather than share the
// port and take half the agents. Messages travel uncompressed: a compressed
// request is refused by the transport before any handler runs. The receive
// limit stays gRPC's default of 4 MiB and replies stay unlimited. The
// synchronous server gets a completion queue per core, each with its own
// pollers, so that reading ten thousand connections is not left to the
// default two polling threads while handlers run. Each read takes at most
// 64 KiB, which is also what an idle connection holds for its next read.
void ShapeAgentServer(::grpc::ServerBuilder& builder);

// Process-wide settings for a process that serves or drives many agent
// connections, called once at the start of main, before gRPC is first used:
// - The distribution's Abseil is built with its mutex deadlock detector on,
//   which gRPC's locks then pay for on every acquisition (a twelfth of the
//   centre's CPU under a 10,000-host fleet); the detector only ever reports,
//   so it is switched off.
// - gRPC's chunked reads (its "tcp_read_chunks" experiment, on in this
//   release) are switched off through GRPC_EXPERIMENTS, unless the
//   environment already names that experiment. They size each connection's
//   pending read from the largest reads it has seen, in 64 KiB pieces, and
//   ignore the read cap above, so a connection that carried 361 KB reports
//   held half a megabyte while idle: 2.4 GB more allocated at 5,000 agents
//   within three report periods.
void TuneGrpcProcess();

}  // namespace wendrel::proto
