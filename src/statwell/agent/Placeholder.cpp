namespace statwell {}
