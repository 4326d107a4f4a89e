"""The platform simulator's modules: wire bytes, the bounded connection, the script and the conversation."""
