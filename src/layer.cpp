// The client library's sources are added here as they are written.
namespace qvlink {}
