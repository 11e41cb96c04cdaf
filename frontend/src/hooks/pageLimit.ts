// The bounds the ports put on commands, as the views meet them: a command
// past its bound rejects with `NoAnswer`, which a view tells apart from a
// failure. Views may not import the ports' implementation, so they come here.
export { PAGE_LIMIT_MS, NoAnswer, isNoAnswer } from '../ports/pageLimit';
