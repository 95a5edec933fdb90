// The maker's pages that the frame links to.
export const makerSite = 'https://tolvar.app'
export const documentationURL = `${makerSite}/docs/`
export const feedbackURL = `${makerSite}/feedback/`
