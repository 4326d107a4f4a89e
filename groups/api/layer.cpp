// The protocol layer's sources are added here as they are written.
namespace qvlink::api {}
