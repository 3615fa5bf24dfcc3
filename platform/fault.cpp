// (implementation to come)
