namespace qm::platform {}
