// Placeholder until this script lands: the main page loads it in its fixed
// order, and a missing file would be answered with the page itself and fail
// as a script. It defines nothing.
