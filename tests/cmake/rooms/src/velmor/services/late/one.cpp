// Returns the constant 2, distinct from early_one's 1.
int late_one() { return 2; }
