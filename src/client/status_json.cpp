/*
 * Writes a file's status and an upload's progress as JSON objects, members in a fixed order. The
 * Write functions add one object to a writer owned by the caller, so they also fit inside a larger
 * answer. The Encode functions create a writer, pass it to the matching Write function and take
 * the finished text.
 */
#include "client/status.h"

namespace lodestash::client {

void WriteFileStatus(util::json::Writer& w, const FileStatus& s) {
  w.BeginObject();
  w.Key("path").String(s.Path);
  w.Key("size").Int(s.Size);
  w.Key("chunks").Int(s.Chunks);
  w.Key("replicas_target").Int(s.ReplicasTarget);
  w.Key("min_replicas").Int(s.MinReplicas);
  w.Key("fully_replicated").Bool(s.FullyReplicated);
  w.Key("p2p_replicas").Int(s.P2PReplicas);
  w.Key("p2p_target").Int(s.P2PTarget);
  w.Key("official_replicas").Int(s.OfficialReplicas);
  w.Key("official_target").Int(s.OfficialTarget);
  w.Key("local").Bool(s.Local);
  w.Key("no_capacity_available").Bool(s.NoCapacityAvailable);
  w.Key("insufficient_balance").Bool(s.InsufficientBalance);
  w.Key("downloading").Bool(s.Downloading);
  w.Key("downloaded_chunks").Int(s.DownloadedChunks);
  w.Key("download_total_chunks").Int(s.DownloadTotalChunks);
  // Each pending member is tested by itself. An upload with 0 of 7 chunks done therefore has
  // pending_op and pending_total_chunks but no pending_done_chunks, and a reader must take the
  // absent member as 0.
  if (!s.PendingOp.empty()) w.Key("pending_op").String(s.PendingOp);
  if (s.PendingDoneChunks != 0) w.Key("pending_done_chunks").Int(s.PendingDoneChunks);
  if (s.PendingTotalChunks != 0) w.Key("pending_total_chunks").Int(s.PendingTotalChunks);
  w.EndObject();
}

std::string EncodeFileStatus(const FileStatus& s) {
  util::json::Writer w(512);
  WriteFileStatus(w, s);
  return w.Take();
}

void WriteUploadProgress(util::json::Writer& w, const UploadProgress& p) {
  w.BeginObject();
  w.Key("path").String(p.Path);
  w.Key("phase").String(p.Phase);
  w.Key("done_chunks").Int(p.DoneChunks);
  w.Key("total_chunks").Int(p.TotalChunks);
  w.Key("official_available").Int(p.OfficialAvailable);
  w.Key("official_target").Int(p.OfficialTarget);
  w.Key("p2p_available").Int(p.P2PAvailable);
  w.Key("p2p_target").Int(p.P2PTarget);
  // Written even when empty, unlike the pending members of a file status.
  w.Key("current_peer_id").String(p.CurrentPeerID);
  w.Key("current_peer_tier").String(p.CurrentPeerTier);
  w.EndObject();
}

std::string EncodeUploadProgress(const UploadProgress& p) {
  util::json::Writer w(256);
  WriteUploadProgress(w, p);
  return w.Take();
}

}  // namespace lodestash::client
