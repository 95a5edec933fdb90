// The bound methods that the page's wrappers call, by full name; a test compares this
// list with the back end's registry.
import * as App from './cmd/App'
import * as ProjectsService from './cmd/ProjectsService'
import * as ConversationsService from './cmd/ConversationsService'
import * as CorpusService from './cmd/CorpusService'
import * as AgentsService from './cmd/AgentsService'

export const wrappers = { App, ProjectsService, ConversationsService, CorpusService, AgentsService }

export const boundMethodNames: string[] = Object.entries(wrappers).flatMap(([service, mod]) =>
  Object.keys(mod).map((method) => `cmd.${service}.${method}`),
)
