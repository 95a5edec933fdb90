// Wrappers of the bound methods of ConversationsService that the page calls.
import { callBound } from '../call'
import type * as aiwrapper from '../models/aiwrapper'
import type * as convo from '../models/convo'
import type * as mru from '../models/mru'
import type * as search from '../models/search'

export function CancelReindex(): Promise<void> {
  return callBound('ConversationsService', 'CancelReindex', [])
}

export function ChangeEmbeddingModel(a0: string): Promise<void> {
  return callBound('ConversationsService', 'ChangeEmbeddingModel', [a0])
}

export function ClearCompletedReindex(): Promise<void> {
  return callBound('ConversationsService', 'ClearCompletedReindex', [])
}

export function CreateUniqueConversationID(): Promise<string> {
  return callBound('ConversationsService', 'CreateUniqueConversationID', [])
}

export function DeleteConversation(a0: string, a1: string): Promise<void> {
  return callBound('ConversationsService', 'DeleteConversation', [a0, a1])
}

export function GetAvailableEmbeddingModels(): Promise<search.EmbeddingModel[]> {
  return callBound('ConversationsService', 'GetAvailableEmbeddingModels', [])
}

export function GetConversationLog(a0: string, a1: string): Promise<string> {
  return callBound('ConversationsService', 'GetConversationLog', [a0, a1])
}

export function GetCurrentEmbeddingModel(): Promise<search.EmbeddingModel> {
  return callBound('ConversationsService', 'GetCurrentEmbeddingModel', [])
}

export function GetReindexState(): Promise<search.ReindexState> {
  return callBound('ConversationsService', 'GetReindexState', [])
}

export function LoadConversation(a0: string, a1: string): Promise<convo.Conversation> {
  return callBound('ConversationsService', 'LoadConversation', [a0, a1])
}

export function LoadMRU(a0: string): Promise<mru.MRUEntry[]> {
  return callBound('ConversationsService', 'LoadMRU', [a0])
}

export function MoveConversationToProject(a0: string, a1: string, a2: string): Promise<void> {
  return callBound('ConversationsService', 'MoveConversationToProject', [a0, a1, a2])
}

export function PauseReindex(): Promise<void> {
  return callBound('ConversationsService', 'PauseReindex', [])
}

export function SearchConversations(a0: string, a1: number): Promise<search.SearchResult[]> {
  return callBound('ConversationsService', 'SearchConversations', [a0, a1])
}

export function SearchInProject(a0: string, a1: string, a2: number): Promise<search.SearchResult[]> {
  return callBound('ConversationsService', 'SearchInProject', [a0, a1, a2])
}

export function StartOrResumeReindex(): Promise<search.ReindexState> {
  return callBound('ConversationsService', 'StartOrResumeReindex', [])
}

export function StopConversationStream(a0: string): Promise<void> {
  return callBound('ConversationsService', 'StopConversationStream', [a0])
}

export function StreamingConversationWithOptions(a0: string, a1: convo.ConversationRequest, a2: string): Promise<aiwrapper.MessageResponse> {
  return callBound('ConversationsService', 'StreamingConversationWithOptions', [a0, a1, a2])
}

export function UpdateConversationTitle(a0: string, a1: string, a2: string): Promise<void> {
  return callBound('ConversationsService', 'UpdateConversationTitle', [a0, a1, a2])
}
