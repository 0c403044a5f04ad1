// Returns the constant 1, distinct from late_one's 2.
int early_one() { return 1; }
