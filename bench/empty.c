/* The floor: an empty static C program. */
int main(void) { return 0; }
